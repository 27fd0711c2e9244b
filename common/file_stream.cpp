#include "common/file_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "common/text.h"

namespace zb {
namespace {

// Names the file as the caller gave it, never by the server's folders.
std::string systemMessage(std::string_view name, int error) {
  return "No se puede abrir el archivo \"" + std::string(name) + "\". " +
         (error == ELOOP ? std::string("Es un enlace simbólico") : std::strerror(error));
}

}  // namespace

FileStream FileStream::openInFolder(const std::filesystem::path& folder, std::string_view name) {
  try {
    return adopt(openInside(folder, name).descriptor, std::string(name));
  } catch (const std::system_error& e) {
    throw std::runtime_error(systemMessage(name, e.code().value()));
  }
}

FileStream FileStream::adopt(FileDescriptor descriptor, std::string name) {
  struct stat st {};
  if (::fstat(descriptor.get(), &st) != 0 || !S_ISREG(st.st_mode))
    throw std::runtime_error(systemMessage(name, S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  // Opened without blocking (a pipe must not hold the call); reads of a regular file never
  // block, back to ordinary mode anyway.
  const int fd = descriptor.release();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return FileStream(std::move(name), fd, static_cast<std::uint64_t>(st.st_size));
}

FileStream::FileStream(FileStream&& other) noexcept
    : name_(std::move(other.name_)),
      fd_(std::exchange(other.fd_, -1)),
      size_(std::exchange(other.size_, 0)) {}

FileStream& FileStream::operator=(FileStream&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    name_ = std::move(other.name_);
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
      throw std::runtime_error("Error al leer \"" + name_ + "\". " + std::strerror(errno));
  }
}

}  // namespace zb
