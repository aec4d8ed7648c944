// Files on Windows: the system's file calls, whose access lists (not owners and modes) keep a
// profile's files from other users.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>

#include "tcp_fs.h"
#include "tcp_net.h"
#include "tcp_sys.h"

namespace cpictcp {
namespace {

// The system's error of this thread's last file call that failed with one the C runtime has no
// number for (0 when the last failure had one), so that a message can name it.
thread_local DWORD unnumbered_error = 0;

// The C runtime's number for the system's error of a file call.
int ErrnoFromFileError(DWORD code) {
  unnumbered_error = 0;
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
      return EINVAL;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    default:
      unnumbered_error = code;
      return EIO;
  }
}

// Windows refuses to replace or rename a file that another handle holds open, and to open one
// whose removal is pending: a reader of the old file (a partner reading an address) causes these.
bool HeldByAnother(DWORD code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED ||
         code == ERROR_LOCK_VIOLATION;
}

HANDLE AsHandle(sys::File file) {
  return reinterpret_cast<HANDLE>(file);
}

}  // namespace

namespace sys {

int CreateNew(const std::string& path, File* file) {
  // CREATE_NEW refuses anything already at the name, a planted link included.
  const HANDLE handle = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return ErrnoFromFileError(GetLastError());
  *file = reinterpret_cast<File>(handle);
  return 0;
}

int OpenToRead(const std::string& path, File* file) {
  const HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return ErrnoFromFileError(GetLastError());
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    CloseHandle(handle);
    return EINVAL;
  }
  *file = reinterpret_cast<File>(handle);
  return 0;
}

int WriteAll(File file, const void* data, std::size_t length) {
  const auto* p = static_cast<const char*>(data);
  while (length > 0) {
    const DWORD chunk = static_cast<DWORD>(length < (1u << 30) ? length : (1u << 30));
    DWORD written = 0;
    if (WriteFile(AsHandle(file), p, chunk, &written, nullptr) == 0) {
      return ErrnoFromFileError(GetLastError());
    }
    p += written;
    length -= written;
  }
  return 0;
}

long ReadSome(File file, void* data, std::size_t length, int* error) {
  const DWORD chunk = static_cast<DWORD>(length < (1u << 30) ? length : (1u << 30));
  DWORD read = 0;
  if (ReadFile(AsHandle(file), data, chunk, &read, nullptr) == 0) {
    *error = ErrnoFromFileError(GetLastError());
    return -1;
  }
  return static_cast<long>(read);
}

int CloseFile(File file) {
  return CloseHandle(AsHandle(file)) != 0 ? 0 : ErrnoFromFileError(GetLastError());
}

}  // namespace sys

int SeamFileStamp(const std::string& path, FileStamp* stamp) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data) == 0) return ENOENT;
  stamp->size = (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
  stamp->modified = static_cast<int64_t>((uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) |
                                         data.ftLastWriteTime.dwLowDateTime);
  stamp->identity = 0;
  return 0;
}

int SeamLinkStamp(const std::string& path, FileStamp* stamp, FileOwnership* ownership) {
  if (const int rc = SeamFileStamp(path, stamp); rc != 0) return rc;
  *ownership = FileOwnership{};
  return 0;
}

// Owners and modes decide nothing here: a folder's access list keeps a profile's files from
// other users, so every file reads as this user's own and private.
int SeamFileOwnership(const std::string& path, FileOwnership* ownership) {
  if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) return ENOENT;
  *ownership = FileOwnership{};
  return 0;
}

int SeamOpenFileOwnership(std::FILE*, FileOwnership* ownership) {
  *ownership = FileOwnership{};
  return 0;
}

int SeamCheckRunFolder(const std::string& path, std::string* why) {
  // Who may write to a folder is its access list's business on Windows; only that it is a
  // folder is checked here.
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    *why = "run folder " + path + " is not a directory";
    return ENOTDIR;
  }
  return 0;
}

int SeamRemoveFile(const std::string& path) {
  return DeleteFileA(path.c_str()) != 0 ? 0 : ENOENT;
}

// A lock on the first byte, which Wine makes a record lock that a Linux listener's partners see
// as well.
FileLock SeamLockFile(const std::string& path, int* error) {
  const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *error = EACCES;
    return kNoLock;
  }
  OVERLAPPED at{};
  if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) == 0) {
    *error = GetLastError() == ERROR_LOCK_VIOLATION ? EWOULDBLOCK : EACCES;
    CloseHandle(file);
    return kNoLock;
  }
  return reinterpret_cast<FileLock>(file);
}

void SeamUnlockFile(FileLock lock) {
  if (lock != kNoLock) CloseHandle(reinterpret_cast<HANDLE>(lock));
}

FileLock SeamOpenLockProbe(const std::string& path, FileOwnership* ownership, int* error) {
  const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *error = ErrnoFromFileError(GetLastError());
    return kNoLock;
  }
  *ownership = FileOwnership{};
  return reinterpret_cast<FileLock>(file);
}

bool SeamProbeLock(FileLock probe) {
  const HANDLE file = reinterpret_cast<HANDLE>(probe);
  OVERLAPPED at{};
  const bool free =
      LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
  if (free) UnlockFileEx(file, 0, 1, 0, &at);
  return !free;
}

AppendFile SeamOpenAppendFile(const std::string& path, int* error) {
  // A new file takes its folder's access list, which on Windows already keeps a profile's
  // files from other users. Other processes open the same log for their lines too.
  const HANDLE handle = CreateFileA(path.c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    *error = ErrnoFromFileError(GetLastError());
    return kNoAppendFile;
  }
  return reinterpret_cast<AppendFile>(handle);
}

int SeamAppendFileOwnership(AppendFile, FileOwnership* ownership) {
  *ownership = FileOwnership{};
  return 0;
}

namespace {

// The byte that writers of a file lock while they append a line: the last one below 2^63, far
// beyond any end a file reaches, since locks on Windows bar reading as well and a reader of the
// log must never meet one.
OVERLAPPED LineLock() {
  OVERLAPPED range{};
  range.Offset = 0xFFFFFFFF;
  range.OffsetHigh = 0x7FFFFFFF;
  return range;
}

}  // namespace

int SeamAppendLine(AppendFile file, const std::string& text) {
  const HANDLE handle = AsHandle(file);
  const std::string line = text + "\r\n";
  // Writing at the end is two steps where the system finds the end and then writes there, as
  // Wine does, even for a handle opened to append only: another writer's line could land at the
  // same end in between and be overwritten. Every writer takes the lock for the two, so each line
  // lands whole after the one before. A writer holds it only for one write, and the system lets
  // it go when a process ends however it ends. A file that cannot be locked (a device named as
  // the log) is written to without.
  OVERLAPPED range = LineLock();
  const bool locked = LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &range) != 0;
  int failure = 0;
  for (std::size_t done = 0; done < line.size() && failure == 0;) {
    // At the file's end as it is now, wherever the handle last wrote.
    OVERLAPPED at_end{};
    at_end.Offset = 0xFFFFFFFF;
    at_end.OffsetHigh = 0xFFFFFFFF;
    const std::size_t left = line.size() - done;
    const DWORD chunk = static_cast<DWORD>(left < (1u << 30) ? left : (1u << 30));
    DWORD written = 0;
    if (WriteFile(handle, line.data() + done, chunk, &written, &at_end) == 0) {
      failure = ErrnoFromFileError(GetLastError());
    } else if (written == 0) {
      failure = EIO;
    }
    done += written;
  }
  if (locked) {
    range = LineLock();
    (void)UnlockFileEx(handle, 0, 1, 0, &range);
  }
  return failure;
}

void SeamCloseAppendFile(AppendFile file) {
  if (file != kNoAppendFile) (void)CloseHandle(AsHandle(file));
}

namespace {

// A partner reading the old file holds it open for a moment, longer on a loaded machine, and
// several may read it one after another: tried again every few milliseconds for a bounded time,
// so that a moment with no reader is found.
int MoveWhenFree(const std::string& from, const std::string& to, DWORD flags) {
  constexpr auto kLimit = std::chrono::seconds(5);
  constexpr auto kLongestPause = std::chrono::milliseconds(8);
  const auto until = std::chrono::steady_clock::now() + kLimit;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (MoveFileExA(from.c_str(), to.c_str(), flags) != 0) return 0;
    const DWORD code = GetLastError();
    if (!HeldByAnother(code) || std::chrono::steady_clock::now() >= until) {
      return ErrnoFromFileError(code);
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, kLongestPause);
  }
}

}  // namespace

int SeamReplaceFile(const std::string& from, const std::string& to) {
  return MoveWhenFree(from, to, MOVEFILE_REPLACE_EXISTING);
}

int SeamMoveFileNoReplace(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING a name that is taken is refused.
  return MoveWhenFree(from, to, 0);
}

std::string SeamFileErrorText(int code) {
  std::string text = SeamErrorText(code);
  const DWORD system = std::exchange(unnumbered_error, 0);
  if (code != EIO || system == 0) return text;
  char words[256] = "";
  const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, system, 0, words, sizeof words, nullptr);
  std::string said(words, length);
  while (!said.empty() && (said.back() == '\n' || said.back() == '\r' || said.back() == '.')) {
    said.pop_back();
  }
  text += " (Windows error " + std::to_string(system);
  if (!said.empty()) text += ": " + said;
  return text + ")";
}

}  // namespace cpictcp
