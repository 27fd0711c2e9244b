#pragma once
// Files the server hands out as streams (the price checker's promotion videos): an open
// file that the REST layer sends in chunks, so no reply needs the whole file in memory.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace zb {

// A regular file opened for reading. Move-only; closed when the last owner goes.
class FileStream {
 public:
  // Opens `path`; throws std::runtime_error with the system's message when it cannot be
  // opened or is not a regular file (a folder, a pipe or a device never blocks the call).
  static FileStream open(const std::filesystem::path& path);

  FileStream(FileStream&& other) noexcept;
  FileStream& operator=(FileStream&& other) noexcept;
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;
  ~FileStream();

  const std::filesystem::path& path() const { return path_; }
  // Size when opened: the reply's length.
  std::uint64_t size() const { return size_; }
  // Reads the next bytes into `buffer`; returns how many, 0 at the end. Throws on a read
  // error.
  std::size_t read(char* buffer, std::size_t capacity);

  static constexpr std::size_t chunkSize = 64 * 1024;

 private:
  FileStream(std::filesystem::path path, int fd, std::uint64_t size)
      : path_(std::move(path)), fd_(fd), size_(size) {}

  std::filesystem::path path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace zb
