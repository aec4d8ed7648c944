// tcp_fs.h: the provider's files: the run folder's address and lock files, the configuration,
// the log. Writing a file whole under a name of its own and reading a small one are written once
// (tcp_fs.cpp); the file calls themselves are each system's (posix/fs.cpp, winnt/fs.cpp).
//
// Results are 0 or an errno-style number.
#ifndef CPICTCP_TCP_FS_H
#define CPICTCP_TCP_FS_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace cpictcp {

// Puts the file from in place of the file to, replacing it whole if it exists.
int SeamReplaceFile(const std::string& from, const std::string& to);

// What tells a changed file from the one read before.
struct FileStamp {
  uint64_t size = 0;
  int64_t modified = 0;  // nanoseconds where the system has them
  uint64_t identity = 0;
  // The permission bits, so that a file made writable by others is looked at again.
  uint32_t mode = 0;
  // The owner, and when the file itself (its data, mode or owner) last changed, which nobody
  // can set back: a file given to another user, or written again under an old modification
  // time, never matches the stamp of the one read before.
  uint64_t owner = 0;
  int64_t changed = 0;
  bool operator==(const FileStamp&) const = default;
};
int SeamFileStamp(const std::string& path, FileStamp* stamp);

// Who owns a file and who else may use it, as far as the system tells. Where access lists
// rather than owners and modes decide (Windows), a file reads as this user's own and private.
struct FileOwnership {
  bool by_self = true;        // this process's user owns it
  bool by_root = false;       // the superuser owns it
  bool others_read = false;   // users other than the owner may read it (group or others)
  bool others_write = false;  // users other than the owner may write it
  unsigned mode = 0;          // the permission bits, for messages
  std::string owner;          // for messages: "uid 1001"
};
// Of the file at path, not through a link (ENOENT when absent).
int SeamFileOwnership(const std::string& path, FileOwnership* ownership);
// Both of the file at path, not through a link, from one look (ENOENT when absent).
int SeamLinkStamp(const std::string& path, FileStamp* stamp, FileOwnership* ownership);
// Of a file already open, so that what was checked is what is used.
int SeamOpenFileOwnership(std::FILE* file, FileOwnership* ownership);

// 0 when the folder may hold address files: a directory owned by this user (or root) that only
// its owner may write to; a sticky folder others may write to (like /tmp) is refused too, since
// another user could still put files of hers there. Else an errno-style number and *why, which
// says what to use instead.
int SeamCheckRunFolder(const std::string& path, std::string* why);
// Writes text to a new file beside path (created new, so a link planted there is not followed;
// writable by the owner only, not readable by others) and renames it over path.
int SeamPublishFile(const std::string& path, const std::string& text);
// Reads at most max_bytes of a regular file, not through a link at path (where the system can
// tell); EFBIG when it holds more.
int SeamReadSmallFile(const std::string& path, std::size_t max_bytes, std::string* text);
int SeamRemoveFile(const std::string& path);
// A name beside path, with a random tag and ending, that no other process picks (the name of a
// file to be published, or of one moved aside). False when the system gives no random bytes.
bool SeamNameBeside(const std::string& path, const char* ending, std::string* name);
// Removes the file at path only while it still holds text, as an address file holds what its
// publisher wrote until another process publishes one of its own there. aside is a name of the
// caller's own beside path (SeamNameBeside), where the file is looked at. 0 when removed, ENOENT
// when nothing is at path, EEXIST when the file there is another's and was left in place, else
// an errno-style number.
int SeamRemoveOwnFile(const std::string& path, const std::string& text, const std::string& aside);
// Moves the file from to the name to, unless a file is there already: EEXIST then, and from
// stays where it is.
int SeamMoveFileNoReplace(const std::string& from, const std::string& to);
// The text of a failure of the calls above on this thread: the system's text for the number and,
// where the number is EIO because the system's own error has none of its own (Windows), that
// error as well.
std::string SeamFileErrorText(int code);

// A file that one process at a time may hold: its handle, or kNoLock and *error (EWOULDBLOCK
// while another process holds it). Released when the process ends, however it ends.
using FileLock = std::intptr_t;
inline constexpr FileLock kNoLock = -1;
FileLock SeamLockFile(const std::string& path, int* error);
void SeamUnlockFile(FileLock lock);
// True while some process holds the lock file at path (a moment's look, which takes nothing).
bool SeamLockHeld(const std::string& path);
// The lock file at path kept open, so that whether its lock is held can be asked again without
// opening it (not through a link); with its ownership as the open file shows it. kNoLock and
// *error when it cannot be opened. Closed with SeamUnlockFile; a probe never holds the lock.
FileLock SeamOpenLockProbe(const std::string& path, FileOwnership* ownership, int* error);
// True while some process holds the lock of the file the probe has open.
bool SeamProbeLock(FileLock probe);
// A file that lines are appended to, such as a log, which other processes may append to at the
// same time (an attach manager and the programs it starts share one): its handle, or
// kNoAppendFile.
using AppendFile = std::intptr_t;
inline constexpr AppendFile kNoAppendFile = -1;
// Opens path for appending, creating it readable and writable by the owner only (on Windows
// with its folder's access list). kNoAppendFile and *error (errno-style) when it cannot.
AppendFile SeamOpenAppendFile(const std::string& path, int* error);
// Of the file open, so that what was checked is what is written to.
int SeamAppendFileOwnership(AppendFile file, FileOwnership* ownership);
// Writes text and the system's line end (LF; CR LF on Windows) at the file's end as one piece:
// no line of another writer, in this process or another, comes into it or overwrites it. 0 or
// an errno-style number.
int SeamAppendLine(AppendFile file, const std::string& text);
void SeamCloseAppendFile(AppendFile file);

}  // namespace cpictcp

#endif  // CPICTCP_TCP_FS_H
