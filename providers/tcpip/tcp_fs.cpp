// The files' portable half: a file written whole under a name of its own and then put in place,
// a small file read with a bound, and a moment's look at a lock.
#include "tcp_fs.h"

#include <cerrno>
#include <cstdio>

#include "tcp_crypto.h"
#include "tcp_sys.h"

namespace cpictcp {

int SeamPublishFile(const std::string& path, const std::string& text) {
  // A name of our own beside the target, so that two writers never share one; created new, so
  // that nothing already there (a planted link included) is written through, and the rename
  // replaces a link at the target itself, never what it points to.
  unsigned char tag[8];
  if (!SeamRandom(tag, sizeof tag)) return EIO;
  char suffix[2 * sizeof tag + 1];
  // Two digits and the NUL fit each place exactly.
  for (std::size_t i = 0; i < sizeof tag; ++i) {
    (void)std::snprintf(suffix + 2 * i, 3, "%02x", tag[i]);
  }
  const std::string temporary = path + "." + suffix + ".tmp";
  sys::File file = sys::kNoFile;
  if (int rc = sys::CreateNew(temporary, &file); rc != 0) return rc;
  int failure = sys::WriteAll(file, text.data(), text.size());
  if (const int closed = sys::CloseFile(file); failure == 0) failure = closed;
  if (failure == 0) failure = SeamReplaceFile(temporary, path);
  if (failure != 0) SeamRemoveFile(temporary);
  return failure;
}

int SeamReadSmallFile(const std::string& path, std::size_t max_bytes, std::string* text) {
  sys::File file = sys::kNoFile;
  if (int rc = sys::OpenToRead(path, &file); rc != 0) return rc;
  text->clear();
  char chunk[512];
  int failure = 0;
  while (text->size() <= max_bytes) {
    const long n = sys::ReadSome(file, chunk, sizeof chunk, &failure);
    if (n <= 0) break;
    text->append(chunk, static_cast<std::size_t>(n));
  }
  sys::CloseFile(file);
  if (failure == 0 && text->size() > max_bytes) failure = EFBIG;
  return failure;
}

bool SeamLockHeld(const std::string& path) {
  FileOwnership ownership;
  int error = 0;
  const FileLock probe = SeamOpenLockProbe(path, &ownership, &error);
  if (probe == kNoLock) return false;
  const bool held = SeamProbeLock(probe);
  // Closing drops this process's record locks on the file (POSIX); the caller never asks about a
  // lock it holds itself.
  SeamUnlockFile(probe);
  return held;
}

}  // namespace cpictcp
