/*
 * Opens a regular file for reading and holds its descriptor in a move-only object whose read call
 * hands the bytes out chunk by chunk. open checks with fstat that the path is a regular file, and
 * it records the file's size at opening. A move hands the descriptor over and leaves the source at
 * -1, so only one object closes it.
 */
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

std::string systemMessage(const std::filesystem::path& path, int error) {
  return "No se puede abrir el archivo \"" + path.string() + "\". " + std::strerror(error);
}

}  // namespace

FileStream FileStream::open(const std::filesystem::path& path) {
  // Non-blocking open: a pipe placed in the folder must not hold the call.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) throw std::runtime_error(systemMessage(path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // If fstat fails, st stays zeroed and the error reported is EINVAL; a folder reports EISDIR.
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
  // A moved-from stream reads as if it were at the end of the file.
  if (fd_ < 0) return 0;
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, capacity);
    if (n >= 0) return static_cast<std::size_t>(n);
    // A read interrupted by a signal is simply retried.
    if (errno != EINTR)
      throw std::runtime_error("Error al leer \"" + path_.string() + "\". " + std::strerror(errno));
  }
}

}  // namespace zb
