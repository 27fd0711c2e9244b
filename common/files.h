#pragma once
// File rules both programs share: the folders that live beside the program, the check that
// keeps a name given from outside inside its folder, the atomic replacement of a file, and the
// system's file calls that the rest of the programs reach only through here.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace zb {

// The running program's file; `fallback` when it cannot be found.
std::filesystem::path programFile(const std::filesystem::path& fallback);

// The folder of the program file (not the working folder); the working folder when the
// program file cannot be found.
std::filesystem::path programFolder();

// "Videos" beside the program: the promotion videos the server streams and the
// configuration program copies in.
std::filesystem::path videosFolder();
void setVideosFolder(std::filesystem::path folder);  // tests and tools only

// Whether `name` names a file directly inside a folder on any platform: not empty, no
// separator ("\", "/"), no drive or stream colon, no "..", no control character, not "."
// and not a device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with or without extension).
bool isPlainFileName(std::string_view name);

// An open file descriptor, closed when its owner goes. Move-only.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Hands the descriptor over; its new owner closes it.
  int release() { return std::exchange(fd_, -1); }
  // Reads the next bytes into `buffer`; returns how many, 0 at the end. A read interrupted by
  // a signal is tried again. Throws std::system_error with the system's code.
  std::size_t readSome(char* buffer, std::size_t capacity) const;

 private:
  int fd_ = -1;
};

// A file opened for reading inside a folder, and where it really is.
struct OpenedFile {
  FileDescriptor descriptor;
  std::filesystem::path realPath;
};

// Opens `relative` (plain names joined by "/") inside `folder` for reading, without
// following a symbolic link on the way (the folder itself may be one), and checks that the
// opened file really lies inside the folder's real path: a link, a "..", or a folder swapped
// for a link meanwhile cannot lead anywhere else. The open does not block on a pipe or
// device. Throws std::system_error whose code is the system's and whose text names only
// `relative` (an error shown to a caller must not reveal the server's folders); ELOOP when
// a link was met.
OpenedFile openInside(const std::filesystem::path& folder, std::string_view relative);

// Readies a file openInside opened for ordinary reads: it must be a regular file (a folder, a
// pipe or a device is refused), and it is switched back to blocking reads, which on a regular
// file never wait anyway. Returns its size. Throws std::system_error: EISDIR for a folder,
// EINVAL for anything else.
std::uint64_t readyRegularFile(const FileDescriptor& descriptor);

// Whether this process may read or write `file`, as the system judges it for the user who
// started the program (root included): the error that stands in the way, none when it may.
enum class FileAccess { read, write };
std::error_code accessProblem(const std::filesystem::path& file, FileAccess access);

// Writes `data` as `file` through a temporary file in the same folder, flushed and renamed
// over the target, so the file is always either the old or the new content, never a part.
// A new file gets `newFileMode`; an existing file keeps its permissions and its owner (root
// editing the service's file must not take it from the service's user). Throws
// std::system_error with the system's message.
void writeFileAtomically(const std::filesystem::path& file, std::string_view data,
                         mode_t newFileMode);

// What tells one version of a file from another without reading it: its identity, size and
// times. A missing file (or one that cannot be looked at: `error`) has a stamp of its own.
struct FileStamp {
  bool exists = false;
  int error = 0;  // errno of the failed look
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{}, changed{};

  static FileStamp of(const std::filesystem::path& file);
  bool operator==(const FileStamp& o) const;
  // Changed within the last moments: the clock of file times ticks more coarsely than two
  // quick saves of the same size may follow each other, so equal stamps prove nothing yet.
  bool recent() const;
};

// Tells whether a file may have changed since the caller last read it, at the least cost the
// place allows. On a local file system the kernel reports every change to the file and to its
// name (inotify), so asking about an unchanged file costs one read that finds nothing and no
// look at the file. Where that cannot be trusted (a network share, which reports only this
// machine's changes; a link, whose target changes elsewhere), stamps are compared, and a stamp
// taken within moments of a change proves nothing, so that version is looked at again.
// Not thread-safe: its owner asks and reads under one lock.
class FileWatch {
 public:
  FileWatch() = default;
  FileWatch(FileWatch&&) = default;
  FileWatch& operator=(FileWatch&&) = default;

  // True unless `file` is surely as it was when this last answered true (the first question,
  // and a question about another file, answer true). When true, `stamp` is the file's stamp
  // taken now, before the caller reads it: a change from here on is seen at the next question.
  bool changed(const std::filesystem::path& file, FileStamp& stamp);
  bool changed(const std::filesystem::path& file) {
    FileStamp stamp;
    return changed(file, stamp);
  }

  bool watching() const { return static_cast<bool>(inotify_); }  // the kernel reports changes

 private:
  void watch();
  bool drain();  // whether a pending event concerns the file

  std::filesystem::path file_;
  std::string name_;  // the file's name in its folder
  bool known_ = false;
  FileStamp last_;
  bool lastSettled_ = false;  // `last_` was taken when the file had been still for a while
  std::optional<bool> localFolder_;
  FileDescriptor inotify_;
  int folderWatch_ = -1, fileWatch_ = -1;
};

}  // namespace zb
