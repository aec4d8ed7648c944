// Files on POSIX: open with the flags that refuse links and other users' files, stat, rename,
// and the two kinds of lock.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tcp_fs.h"
#include "tcp_net.h"
#include "tcp_sys.h"

namespace cpictcp {

namespace sys {

int CreateNew(const std::string& path, File* file) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return errno;
  // The mode asked for is subject to the umask; the file is made exactly owner-writable.
  if (fchmod(fd, 0640) != 0) {
    const int code = errno;
    close(fd);
    unlink(path.c_str());
    return code;
  }
  *file = fd;
  return 0;
}

int OpenToRead(const std::string& path, File* file) {
  // A link at the name is not followed: only the owner of the folder puts a file there.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return errno;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return EINVAL;
  }
  *file = fd;
  return 0;
}

int WriteAll(File file, const void* data, std::size_t length) {
  const auto* p = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t n = write(static_cast<int>(file), p, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    length -= static_cast<std::size_t>(n);
  }
  return 0;
}

long ReadSome(File file, void* data, std::size_t length, int* error) {
  for (;;) {
    const ssize_t n = read(static_cast<int>(file), data, length);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    *error = errno;
    return -1;
  }
}

int CloseFile(File file) {
  return close(static_cast<int>(file)) == 0 ? 0 : errno;
}

}  // namespace sys

int SeamReplaceFile(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int SeamMoveFileNoReplace(const std::string& from, const std::string& to) {
  // A second name for the file is refused where the name is taken, as a rename is not.
  if (link(from.c_str(), to.c_str()) != 0) return errno;
  (void)unlink(from.c_str());
  return 0;
}

namespace {

void StampOf(const struct stat& info, FileStamp* stamp) {
  stamp->size = static_cast<uint64_t>(info.st_size);
  stamp->modified = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  stamp->identity = static_cast<uint64_t>(info.st_ino) ^ (static_cast<uint64_t>(info.st_dev) << 32);
  stamp->mode = static_cast<uint32_t>(info.st_mode & 07777);
  stamp->owner = static_cast<uint64_t>(info.st_uid);
  stamp->changed = static_cast<int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
}

void OwnershipOf(const struct stat& info, FileOwnership* ownership) {
  ownership->by_self = info.st_uid == geteuid();
  ownership->by_root = info.st_uid == 0;
  ownership->others_read = (info.st_mode & (S_IRGRP | S_IROTH)) != 0;
  ownership->others_write = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  ownership->mode = static_cast<unsigned>(info.st_mode & 07777);
  ownership->owner = "uid " + std::to_string(info.st_uid);
}

}  // namespace

int SeamFileStamp(const std::string& path, FileStamp* stamp) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return errno;
  StampOf(info, stamp);
  return 0;
}

int SeamLinkStamp(const std::string& path, FileStamp* stamp, FileOwnership* ownership) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return errno;
  StampOf(info, stamp);
  OwnershipOf(info, ownership);
  return 0;
}

int SeamFileOwnership(const std::string& path, FileOwnership* ownership) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return errno;
  OwnershipOf(info, ownership);
  return 0;
}

int SeamOpenFileOwnership(std::FILE* file, FileOwnership* ownership) {
  struct stat info {};
  if (fstat(fileno(file), &info) != 0) return errno;
  OwnershipOf(info, ownership);
  return 0;
}

int SeamCheckRunFolder(const std::string& path, std::string* why) {
  // Where to go instead: a folder of the user's own, which nobody else can put files in.
  static constexpr char kInstead[] =
      "; name a folder of this user's own in the rundir statement, one that only its owner may "
      "write to (for example one made with mkdir -m 700)";
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    const int code = errno;
    *why = "run folder " + path + ": " + SeamErrorText(code);
    return code;
  }
  if (!S_ISDIR(info.st_mode)) {
    *why = "run folder " + path + " is not a directory";
    return ENOTDIR;
  }
  // Sticky or not: in a folder others may write to, another user can create an address file or
  // a lock before this user does, and the partners or the listener would take hers.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    (void)std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    *why = "run folder " + path + " may be written by other users (mode " + mode +
           "); another user could plant address files or locks there" + kInstead;
    return EPERM;
  }
  if (info.st_uid != geteuid() && info.st_uid != 0) {
    *why = "run folder " + path + " belongs to another user (uid " + std::to_string(info.st_uid) +
           ")" + kInstead;
    return EPERM;
  }
  return 0;
}

int SeamRemoveFile(const std::string& path) {
  return unlink(path.c_str()) == 0 ? 0 : errno;
}

// A listener holds both kinds of lock: flock, which other openings in this process see too,
// and a record lock on the first byte, which is what a Windows program under Wine takes and
// looks for.
FileLock SeamLockFile(const std::string& path, int* error) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = errno;
    return kNoLock;
  }
  struct flock record {};
  record.l_type = F_WRLCK;
  record.l_whence = SEEK_SET;
  record.l_start = 0;
  record.l_len = 1;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 || fcntl(fd, F_SETLK, &record) != 0) {
    *error = errno == EWOULDBLOCK || errno == EACCES || errno == EAGAIN ? EWOULDBLOCK : errno;
    close(fd);
    return kNoLock;
  }
  return fd;
}

void SeamUnlockFile(FileLock lock) {
  if (lock != kNoLock) close(static_cast<int>(lock));
}

bool SeamProbeLock(FileLock probe) {
  const int fd = static_cast<int>(probe);
  // A shared lock is refused only while a listener holds its exclusive one; a listener under
  // Wine shows as a record lock of another process.
  if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
    // Taken, so no listener of this system held it: given back at once, so that a listener
    // starting now gets it.
    (void)flock(fd, LOCK_UN);
  } else if (errno == EWOULDBLOCK) {
    return true;
  }
  struct flock record {};
  record.l_type = F_WRLCK;
  record.l_whence = SEEK_SET;
  record.l_start = 0;
  record.l_len = 1;
  return fcntl(fd, F_GETLK, &record) == 0 && record.l_type != F_UNLCK;
}

FileLock SeamOpenLockProbe(const std::string& path, FileOwnership* ownership, int* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat info {};
  if (fd < 0 || fstat(fd, &info) != 0) {
    *error = errno;
    if (fd >= 0) close(fd);
    return kNoLock;
  }
  OwnershipOf(info, ownership);
  return fd;
}

AppendFile SeamOpenAppendFile(const std::string& path, int* error) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = errno;
    return kNoAppendFile;
  }
  return fd;
}

int SeamAppendFileOwnership(AppendFile file, FileOwnership* ownership) {
  struct stat info {};
  if (fstat(static_cast<int>(file), &info) != 0) return errno;
  OwnershipOf(info, ownership);
  return 0;
}

int SeamAppendLine(AppendFile file, const std::string& text) {
  // O_APPEND puts each write at the end as it makes it, one write whole: the line and its end
  // go in one.
  const std::string line = text + "\n";
  return sys::WriteAll(file, line.data(), line.size());
}

void SeamCloseAppendFile(AppendFile file) {
  if (file != kNoAppendFile) (void)close(static_cast<int>(file));
}

std::string SeamFileErrorText(int code) {
  // Every failure of these calls has its errno.
  return SeamErrorText(code);
}

}  // namespace cpictcp
