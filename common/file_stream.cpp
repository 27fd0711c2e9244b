/*
 * Builds FileStream objects from descriptors opened inside a folder and checked as regular files.
 * It turns the std::system_error of openInside, readyRegularFile and readSome into
 * std::runtime_error with a Spanish message. Only the error code is kept, so the text names the
 * caller's `name` and no server path.
 */
#include "common/file_stream.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace zb {
namespace {

// Names the file as the caller gave it, never by the server's folders.
std::string systemMessage(std::string_view name, int error) {
  // openInside reports a symbolic link along the path as ELOOP, which gets its own wording instead
  // of strerror's.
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
  std::uint64_t size = 0;
  try {
    size = readyRegularFile(descriptor);
  } catch (const std::system_error& e) {
    throw std::runtime_error(systemMessage(name, e.code().value()));
  }
  return FileStream(std::move(name), std::move(descriptor), size);
}

std::size_t FileStream::read(char* buffer, std::size_t capacity) {
  // After releaseDescriptor the stream reads as ended instead of touching a closed descriptor.
  if (!fd_) return 0;
  try {
    return fd_.readSome(buffer, capacity);
  } catch (const std::system_error& e) {
    throw std::runtime_error("Error al leer \"" + name_ + "\". " + std::strerror(e.code().value()));
  }
}

}  // namespace zb
