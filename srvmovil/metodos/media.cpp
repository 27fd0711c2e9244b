#include "srvmovil/metodos/media.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "common/text.h"

namespace zb {
namespace {

std::mutex folderMutex;
std::filesystem::path folderOverride;

std::filesystem::path programFolder() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::current_path() : exe.parent_path();
}

// Device names that any path resolves to on some platform, whatever the folder.
bool esDispositivo(std::string_view name) {
  // The part before the first dot counts ("NUL.mp4" is the device), trailing blanks too.
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  const std::string upper = toUpperAscii(stem);
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" || upper == "CONIN$" ||
      upper == "CONOUT$" || upper == "CLOCK$")
    return true;
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
         upper[3] >= '0' && upper[3] <= '9';
}

std::string systemMessage(const std::filesystem::path& path, int error) {
  return "No se puede abrir el archivo \"" + path.string() + "\". " + std::strerror(error);
}

}  // namespace

std::filesystem::path carpetaVideos() {
  {
    std::lock_guard lock(folderMutex);
    if (!folderOverride.empty()) return folderOverride;
  }
  return programFolder() / "Videos";
}

void setCarpetaVideos(std::filesystem::path folder) {
  std::lock_guard lock(folderMutex);
  folderOverride = std::move(folder);
}

bool esNombrePlano(std::string_view name) {
  if (name.empty() || name == "." || name.find("..") != std::string_view::npos) return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || c == '\\' || c == '/' || c == ':') return false;
  return !esDispositivo(name);
}

FileStream FileStream::open(const std::filesystem::path& path) {
  // Non-blocking open: a pipe placed in the folder must not hold the call.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) throw std::runtime_error(systemMessage(path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    throw std::runtime_error(systemMessage(path, error));
  }
  // Reads of a regular file never block; back to ordinary mode anyway.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return FileStream(path, fd, static_cast<std::uint64_t>(st.st_size));
}

FileStream::FileStream(FileStream&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      size_(std::exchange(other.size_, 0)) {}

FileStream& FileStream::operator=(FileStream&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

FileStream::~FileStream() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t FileStream::read(char* buffer, std::size_t capacity) {
  if (fd_ < 0) return 0;
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, capacity);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR)
      throw std::runtime_error("Error al leer \"" + path_.string() + "\". " + std::strerror(errno));
  }
}

}  // namespace zb
