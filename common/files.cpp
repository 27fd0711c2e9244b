/*
 * Gathers the server's file helpers: the program and videos folders, an owning descriptor, opening
 * a relative path inside a folder one part at a time without following links, replacing a file
 * atomically, and noticing when a file changed. FileStamp keeps what stat reports.
 * FileWatch::changed compares stamps or, on a local file system, drains inotify events on the
 * folder and the file, so an unchanged file costs one non-blocking read. The videos override is
 * shared state under its own mutex.
 */
#include "common/files.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "common/text.h"

namespace zb {
namespace {

// setVideosFolder may change videosOverride while other threads read it through videosFolder.
std::mutex videosMutex;
// Empty means the default, the Videos folder beside the program.
std::filesystem::path videosOverride;

// Device names that any path resolves to on some platform, whatever the folder.
bool isDeviceName(std::string_view name) {
  // The part before the first dot counts ("NUL.mp4" is the device), trailing blanks too.
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  const std::string upper = toUpperAscii(stem);
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" || upper == "CONIN$" ||
      upper == "CONOUT$" || upper == "CLOCK$")
    return true;
  // COM or LPT plus one digit, as "COM1" or "lpt9"; "COM10" has five letters and passes.
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
         upper[3] >= '0' && upper[3] <= '9';
}

[[noreturn]] void fail(int error, const std::filesystem::path& file) {
  throw std::system_error(error, std::generic_category(), file.string());
}

}  // namespace

std::filesystem::path programFile(const std::filesystem::path& fallback) {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Where /proc/self/exe cannot be read, the caller's fallback is returned.
  return ec ? fallback : exe;
}

std::filesystem::path programFolder() {
  const std::filesystem::path exe = programFile({});
  // With no program file known, the working folder stands in.
  return exe.empty() ? std::filesystem::current_path() : exe.parent_path();
}

std::filesystem::path videosFolder() {
  {
    std::lock_guard lock(videosMutex);
    // Returned by value while locked, so a concurrent setVideosFolder cannot change it mid-copy.
    if (!videosOverride.empty()) return videosOverride;
  }
  return programFolder() / "Videos";
}

void setVideosFolder(std::filesystem::path folder) {
  std::lock_guard lock(videosMutex);
  videosOverride = std::move(folder);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    // The other is left at -1, so its destructor closes nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t FileDescriptor::readSome(char* buffer, std::size_t capacity) const {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, capacity);
    if (n >= 0) return static_cast<std::size_t>(n);
    // Interrupted reads are retried; any other error throws with errno. 0 means end of file.
    if (errno != EINTR) throw std::system_error(errno, std::generic_category());
  }
}

OpenedFile openInside(const std::filesystem::path& folder, std::string_view relative) {
  const std::string name(relative);
  auto failWith = [&](int error) -> OpenedFile {
    throw std::system_error(error, std::generic_category(), name);
  };
  // Where a descriptor really leads, as the kernel resolved it when it was opened.
  auto realPathOf = [](const FileDescriptor& fd) {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd.get()), ec);
    return ec ? std::filesystem::path() : path;
  };
  // The folder may itself be a link; its real path, read from the open descriptor, is the bound
  // checked at the end.
  FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return failWith(errno);
  const std::filesystem::path realFolder = realPathOf(dir);
  if (relative.empty()) return failWith(EINVAL);
  for (;;) {
    const std::size_t slash = relative.find('/');
    const std::string part(relative.substr(0, slash));
    // Empty parts (from "a//b", a leading or trailing slash), "." and ".." fail with EINVAL, so
    // "../x" never climbs out.
    if (part.empty() || part == "." || part == "..") return failWith(EINVAL);
    const bool last = slash == std::string_view::npos;
    // The last part is opened non-blocking and without becoming a controlling terminal, so a FIFO
    // or device cannot hang the open; inner parts must be folders. O_NOFOLLOW on every part means
    // no link along the path is followed.
    const int flags =
        O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (last ? O_NONBLOCK | O_NOCTTY : O_DIRECTORY);
    // Each part is opened relative to the previous descriptor, so the path is never resolved again
    // from the top; "a/b.mp4" opens folder a, then b.mp4 inside it.
    FileDescriptor next(::openat(dir.get(), part.c_str(), flags));
    if (!next) {
      // A link to a folder met with O_DIRECTORY | O_NOFOLLOW reads as "not a folder".
      const int error = errno;
      struct stat st {};
      if (!last && error == ENOTDIR &&
          ::fstatat(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return failWith(ELOOP);
      return failWith(error);
    }
    dir = std::move(next);
    if (last) break;
    relative.remove_prefix(slash + 1);
  }
  std::filesystem::path real = realPathOf(dir);
  // The file's real path must start with the folder's and be longer: with folder /srv/V,
  // /srv/V/a.mp4 passes, while /srv/V itself or /srv/Other/a.mp4 fails with EACCES, as does an
  // unreadable /proc link.
  const auto [f, r] = std::mismatch(realFolder.begin(), realFolder.end(), real.begin(), real.end());
  if (realFolder.empty() || real.empty() || f != realFolder.end() || r == real.end())
    return failWith(EACCES);
  return {std::move(dir), std::move(real)};
}

std::uint64_t readyRegularFile(const FileDescriptor& descriptor) {
  struct stat st {};
  // If fstat fails, st stays zeroed and the error is EINVAL; a folder gives EISDIR.
  if (::fstat(descriptor.get(), &st) != 0 || !S_ISREG(st.st_mode))
    throw std::system_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, std::generic_category());
  ::fcntl(descriptor.get(), F_SETFL, ::fcntl(descriptor.get(), F_GETFL) & ~O_NONBLOCK);
  return static_cast<std::uint64_t>(st.st_size);
}

std::error_code accessProblem(const std::filesystem::path& file, FileAccess access) {
  // access checks with the real user and group ids, not the effective ones.
  if (::access(file.c_str(), access == FileAccess::read ? R_OK : W_OK) == 0) return {};
  return {errno, std::generic_category()};
}

bool isPlainFileName(std::string_view name) {
  // Any "..", even inside a name such as "a..b", is refused.
  if (name.empty() || name == "." || name.find("..") != std::string_view::npos) return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || c == '\\' || c == '/' || c == ':') return false;
  return !isDeviceName(name);
}

void writeFileAtomically(const std::filesystem::path& file, std::string_view data,
                         mode_t newFileMode) {
  // Created in the target's own folder so the rename stays on one file system and swaps the name
  // in one step.
  const std::filesystem::path dir = file.has_parent_path() ? file.parent_path() : ".";
  // A short name of its own: the target's name may already be as long as names can be.
  std::string tmp = (dir / ".zbtmp.XXXXXX").string();
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) fail(errno, file);
  auto discard = [&](int error) {
    ::close(fd);
    ::unlink(tmp.c_str());
    fail(error, file);
  };
  struct stat existing {};
  const bool exists = ::stat(file.c_str(), &existing) == 0;
  // An existing file's permission bits and owner carry over; a new file gets newFileMode. fchown
  // runs only when the owner differs from the process's, which the temporary file already has.
  if (::fchmod(fd, exists ? existing.st_mode & 07777 : newFileMode) != 0) discard(errno);
  if (exists && (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid()) &&
      ::fchown(fd, existing.st_uid, existing.st_gid) != 0)
    discard(errno);
  // Short writes continue where they stopped; EINTR retries.
  for (std::size_t done = 0; done < data.size();) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      discard(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // The data reaches the disk before the name is switched to it.
  if (::fsync(fd) != 0) discard(errno);
  // fd is closed by now, so discard (which closes it again) is not used; only the temporary file
  // is unlinked.
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(tmp.c_str());
    fail(error, file);
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    const int error = errno;
    ::unlink(tmp.c_str());
    fail(error, file);
  }
}

FileStamp FileStamp::of(const std::filesystem::path& file) {
  FileStamp stamp;
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) {
    // exists stays false and errno is kept in error.
    stamp.error = errno;
    return stamp;
  }
  stamp.exists = true;
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.size = st.st_size;
  stamp.modified = st.st_mtim;
  stamp.changed = st.st_ctim;
  return stamp;
}

bool FileStamp::operator==(const FileStamp& o) const {
  // error is not compared: only whether the file exists, its identity, size and both timestamps.
  return exists == o.exists && device == o.device && inode == o.inode && size == o.size &&
         modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
         changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
}

bool FileStamp::recent() const {
  if (!exists) return false;
  auto nanos = [](const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // Recent when the later of mtime and ctime is under 100 ms old: changed 40 ms ago gives true,
  // 250 ms ago false.
  return nanos(now) - std::max(nanos(modified), nanos(changed)) < 100'000'000;
}

namespace {

// File systems whose every change passes through this machine's kernel, so a watch sees it.
bool isLocalFileSystem(const struct statfs& fs) {
  // Network file systems fall to default: changes made on another machine raise no inotify event
  // here.
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool FileWatch::changed(const std::filesystem::path& file, FileStamp& stamp) {
  // A first call or a new path starts afresh and always reports a change.
  if (!known_ || file.native() != file_.native()) {
    *this = FileWatch();
    file_ = file;
    name_ = file.filename().string();
  } else if (inotify_) {
    if (!drain()) return false;
  } else {
    stamp = FileStamp::of(file_);
    // Without inotify an equal stamp means no change only once the last stamp was settled; a file
    // changed in the last 100 ms is reported changed again on the next call.
    if (lastSettled_ && stamp == last_) return false;
  }
  watch();  // before the stamp: a change from here on is reported
  stamp = FileStamp::of(file_);
  known_ = true;
  last_ = stamp;
  lastSettled_ = !stamp.recent();
  return true;
}

void FileWatch::watch() {
  const std::filesystem::path folder = file_.has_parent_path() ? file_.parent_path() : ".";
  // The file-system type is asked once per path; inotify is used only on local ones.
  if (!inotify_ && !localFolder_) {
    struct statfs fs {};
    if (::statfs(folder.c_str(), &fs) == 0) localFolder_ = isLocalFileSystem(fs);
  }
  if (!inotify_ && localFolder_.value_or(false)) {
    // The folder tells when the name comes, goes or leads to another file; the file itself
    // tells when it is written, through any of its names. The log written beside it says
    // nothing.
    constexpr std::uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                            IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    FileDescriptor fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    const int wd = fd ? ::inotify_add_watch(fd.get(), folder.c_str(), kFolderEvents) : -1;
    if (wd < 0) return;
    inotify_ = std::move(fd);
    folderWatch_ = wd;
    fileWatch_ = -1;
  }
  if (!inotify_) return;
  constexpr std::uint32_t kFileEvents =
      IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW;
  const int wd = ::inotify_add_watch(inotify_.get(), file_.c_str(), kFileEvents);
  // ENOENT is fine (the folder watch reports the file's arrival); any other failure drops inotify
  // and falls back to stamps.
  if (wd < 0 && errno != ENOENT) {
    inotify_ = FileDescriptor();
    return;
  }
  // A file renamed over the name gets a new watch descriptor; the one on the file it replaced is
  // removed.
  if (fileWatch_ >= 0 && fileWatch_ != wd) ::inotify_rm_watch(inotify_.get(), fileWatch_);
  fileWatch_ = wd;  // none while there is no file: its coming is the folder's event
  // Checked after the watches are set, so a swap in between is an event. What a link points
  // at changes elsewhere.
  struct stat st {};
  // A link or other non-regular file at the name leaves comparing to stamps.
  if (::lstat(file_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) inotify_ = FileDescriptor();
}

bool FileWatch::drain() {
  bool concerned = false;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // The queue is empty: the answer is whether any event read concerned the file.
    if (n < 0 && errno == EAGAIN) return concerned;
    // End of file or another read error.
    if (n <= 0) {
      inotify_ = FileDescriptor();  // the watch failed: stamps until it is set again
      return true;
    }
    for (ssize_t at = 0; at < n;) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      const char* name = buffer + at + sizeof event;
      // Each record is the fixed header followed by len bytes of NUL-padded name.
      at += static_cast<ssize_t>(sizeof event + event.len);
      const bool folderGone =
          event.wd == folderWatch_ && (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED));
      if ((event.mask & IN_Q_OVERFLOW) || folderGone) {
        // Events were lost, or the folder itself went: the watch is set again.
        inotify_ = FileDescriptor();
        return true;
      }
      // Folder events count only for the watched name; the comparison stops at the padding NUL.
      const bool named = event.wd == folderWatch_ && event.len > 0 && name_ == name;
      if (event.wd == fileWatch_ || named) concerned = true;
      // Other events are of a file the name no longer leads to.
    }
  }
}

}  // namespace zb
