// The files' portable half: a file written whole under a name of its own and then put in place,
// a small file read with a bound, and a moment's look at a lock.
#include "tcp_fs.h"

#include <cerrno>
#include <cstdio>

#include "tcp_crypto.h"
#include "tcp_sys.h"

namespace cpictcp {

bool SeamNameBeside(const std::string& path, const char* ending, std::string* name) {
  unsigned char tag[8];
  if (!SeamRandom(tag, sizeof tag)) return false;
  char suffix[2 * sizeof tag + 1];
  // Two digits and the NUL fit each place exactly.
  for (std::size_t i = 0; i < sizeof tag; ++i) {
    (void)std::snprintf(suffix + 2 * i, 3, "%02x", tag[i]);
  }
  *name = path + "." + suffix + ending;
  return true;
}

int SeamPublishFile(const std::string& path, const std::string& text) {
  // A name of our own beside the target, so that two writers never share one; created new, so
  // that nothing already there (a planted link included) is written through, and the rename
  // replaces a link at the target itself, never what it points to.
  std::string temporary;
  if (!SeamNameBeside(path, ".tmp", &temporary)) return EIO;
  sys::File file = sys::kNoFile;
  if (int rc = sys::CreateNew(temporary, &file); rc != 0) return rc;
  int failure = sys::WriteAll(file, text.data(), text.size());
  if (const int closed = sys::CloseFile(file); failure == 0) failure = closed;
  if (failure == 0) failure = SeamReplaceFile(temporary, path);
  if (failure != 0) SeamRemoveFile(temporary);
  return failure;
}

int SeamRemoveOwnFile(const std::string& path, const std::string& text, const std::string& aside) {
  // Moved aside before it is looked at: the rename takes whatever file is at the name at that
  // instant, so the file judged is the file removed, and one published after the move stays.
  // A look first and a removal by name after could take a file published in between.
  if (const int rc = SeamReplaceFile(path, aside); rc != 0) return rc;
  std::string held;
  if (SeamReadSmallFile(aside, text.size(), &held) == 0 && held == text) {
    return SeamRemoveFile(aside);
  }
  // Another process's file goes back. For that moment a partner looking for it finds none and
  // is told to try again, as while its listener was starting; the listener itself is not
  // disturbed. Should yet another file have been published there meanwhile, that one is the
  // newer and stays, as it would have replaced this one anyway.
  if (SeamMoveFileNoReplace(aside, path) != 0) (void)SeamRemoveFile(aside);
  return EEXIST;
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
