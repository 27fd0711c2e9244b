#pragma once
// Files the server hands out as streams (the price checker's promotion videos): an open
// file that the REST layer sends in chunks, so no reply needs the whole file in memory.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "common/files.h"

namespace zb {

// A regular file opened for reading. Move-only; closed when the last owner goes.
class FileStream {
 public:
  // Opens `name` (plain names joined by "/") inside `folder` without following a symbolic
  // link (openInside); throws std::runtime_error with the system's message, naming `name`
  // only, when it cannot be opened or is not a regular file (a folder, a pipe or a device
  // never blocks the call).
  static FileStream openInFolder(const std::filesystem::path& folder, std::string_view name);
  // The same checks for a file already opened under `name`.
  static FileStream adopt(FileDescriptor descriptor, std::string name);

  FileStream(FileStream&&) noexcept = default;
  FileStream& operator=(FileStream&&) noexcept = default;

  // The name it was opened by, for messages.
  const std::string& name() const { return name_; }
  // Size when opened: the reply's length.
  std::uint64_t size() const { return size_; }
  // Reads the next bytes into `buffer`; returns how many, 0 at the end. Throws on a read
  // error.
  std::size_t read(char* buffer, std::size_t capacity);
  // Hands the open descriptor over (its new owner closes it); the stream is closed after.
  int releaseDescriptor() { return fd_.release(); }

  static constexpr std::size_t chunkSize = 64 * 1024;

 private:
  FileStream(std::string name, FileDescriptor fd, std::uint64_t size)
      : name_(std::move(name)), fd_(std::move(fd)), size_(size) {}

  std::string name_;
  FileDescriptor fd_;
  std::uint64_t size_ = 0;
};

}  // namespace zb
