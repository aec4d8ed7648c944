// The run folder: where an LU listening on port 0 publishes the port it got, and the lock by
// which one process at a time listens for an LU.
#include "tcp_address.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "tcp_diag.h"
#include "tcp_seam.h"
#include "zepcc62a.h"

namespace cpictcp {
namespace {

constexpr std::size_t kMaxAddressFile = 300;
// A partner looking at the lock holds it shared for a moment; a listener starting just then
// tries again rather than take the partner for a second listener.
constexpr int kLockAttempts = 10;
constexpr auto kLockRetry = std::chrono::milliseconds(20);

std::string LockFile(const Config& config, const LuEntry& lu) {
  return (std::filesystem::path(config.rundir) / (lu.name + ".lock")).string();
}

// The address files this process published, removed when it ends, and the locks it holds.
struct Published {
  std::mutex mutex;
  std::vector<std::string> files;
  std::vector<std::pair<std::string, FileLock>> locks;
};

Published& ThePublished() {
  static Published* published = new Published;
  return *published;
}

// True for a file of this user or root, the only ones taken from the run folder; another
// user's is logged once per look and left alone, as if it were not there. (A run folder only
// its owner may write to keeps others' files out; one may still be there from before the folder
// was made private, or put there by the superuser on another user's behalf.)
bool TrustedFile(const std::string& path, const char* what) {
  FileOwnership ownership;
  if (SeamFileOwnership(path, &ownership) != 0) return true;  // absent: the caller finds out
  if (ownership.by_self || ownership.by_root) return true;
  Log("%s %s belongs to another user (%s), not to this user or root: ignored", what, path.c_str(),
      ownership.owner.c_str());
  return false;
}

bool HeldHere(const std::string& lock_file) {
  Published& published = ThePublished();
  std::lock_guard<std::mutex> lock(published.mutex);
  for (const auto& held : published.locks) {
    if (held.first == lock_file) return true;
  }
  return false;
}

void RemovePublished() {
  Published& published = ThePublished();
  std::lock_guard<std::mutex> lock(published.mutex);
  for (const std::string& file : published.files) SeamRemoveFile(file);
  published.files.clear();
}

}  // namespace

int32_t ReadPublishedAddress(const Config& config, const LuEntry& lu, std::string* host,
                             uint16_t* port, std::string* why) {
  const std::string path = config.AddressFile(lu);
  if (path.empty()) {
    *why = "LU " + lu.name + " listens on port 0, but " + config.path +
           " names no rundir where it could publish the port";
    return CM_ALLOCATE_FAILURE_NO_RETRY;
  }
  // A folder others may write to could hold an address file of theirs: nothing in it is taken.
  if (SeamCheckRunFolder(config.rundir, why) != 0) return CM_ALLOCATE_FAILURE_NO_RETRY;
  if (!TrustedFile(path, "the address file")) {
    *why = "the address file " + path + " belongs to another user and was ignored";
    return CM_ALLOCATE_FAILURE_RETRY;
  }
  std::string text;
  if (const int rc = SeamReadSmallFile(path, kMaxAddressFile, &text); rc != 0) {
    if (rc == ENOENT) {
      *why = "no listener for it: no address published in " + path +
             " (is the partner's responder running?)";
      return CM_ALLOCATE_FAILURE_RETRY;
    }
    *why = "cannot read the address file " + path + ": " + SeamErrorText(rc);
    return CM_ALLOCATE_FAILURE_NO_RETRY;
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (!ParseAddress(text, host, port) || *port == 0) {
    *why = "the address file " + path + " does not hold an address (host:port)";
    return CM_ALLOCATE_FAILURE_NO_RETRY;
  }
  // The configuration's own addresses were checked when it loaded; a published one is checked
  // here, or plain TCP could be sent off this machine.
  if (!config.tls && !IsLoopbackHost(*host)) {
    *why = "the address file " + path + " names " + *host +
           ", not a loopback address, and with tls off plain TCP is allowed only on loopback";
    return CM_ALLOCATE_FAILURE_NO_RETRY;
  }
  // An address that no listener stands behind is stale: whoever took the port since is not
  // the partner, and is not asked. This process's own listener is known without a look, which
  // could drop its lock.
  // Another user's lock proves nothing about the partner's listener.
  const std::string lock_file = LockFile(config, lu);
  if (!HeldHere(lock_file) &&
      (!TrustedFile(lock_file, "the lock file") || !SeamLockHeld(lock_file))) {
    *why = "no listener for it: the address in " + path +
           " is stale, nobody holds its lock (is the partner's responder running?)";
    return CM_ALLOCATE_FAILURE_RETRY;
  }
  return CM_OK;
}

int ClaimAndPublish(const Config& config, const LuEntry& lu, const std::string& host, uint16_t port,
                    std::string* why) {
  if (config.rundir.empty()) return 0;
  if (const int rc = SeamCheckRunFolder(config.rundir, why); rc != 0) return rc;
  const std::string lock_file = LockFile(config, lu);
  // Another user's lock must not keep this user's listener out: it goes, and one of this user's
  // own takes its place.
  if (!TrustedFile(lock_file, "the lock file")) SeamRemoveFile(lock_file);
  int error = 0;
  FileLock lock = kNoLock;
  for (int attempt = 0; attempt < kLockAttempts && lock == kNoLock; ++attempt) {
    lock = SeamLockFile(lock_file, &error);
    if (lock == kNoLock && error != EWOULDBLOCK) break;
    if (lock == kNoLock) std::this_thread::sleep_for(kLockRetry);
  }
  if (lock == kNoLock) {
    *why = error == EWOULDBLOCK ? "another process already listens for LU " + lu.name +
                                      " (it holds " + lock_file + ")"
                                : "cannot lock " + lock_file + ": " + SeamErrorText(error);
    return error;
  }
  // The lock is held for the life of the process; the system lets it go however that ends.
  const std::string path = config.AddressFile(lu);
  static bool registered = false;
  Published& published = ThePublished();
  std::lock_guard<std::mutex> guard(published.mutex);
  published.locks.emplace_back(lock_file, lock);
  if (lu.port != 0) return 0;
  if (!registered) {
    registered = true;
    SeamAtProcessEnd(RemovePublished);
  }
  // Known as published before it appears, under the lock that the removal at the process's end
  // takes too: a process stopped by a signal the moment its address appears still takes it away.
  published.files.push_back(path);
  if (const int rc = SeamPublishFile(path, AddressText(host, port) + "\n"); rc != 0) {
    *why = "cannot publish the address of " + lu.name + " in " + path + ": " + SeamErrorText(rc);
    published.files.pop_back();
    published.locks.pop_back();
    SeamUnlockFile(lock);
    return rc;
  }
  return 0;
}

void WithdrawLu(const Config& config, const LuEntry& lu) {
  const std::string path = config.AddressFile(lu);
  const std::string lock_file = LockFile(config, lu);
  Published& published = ThePublished();
  std::lock_guard<std::mutex> guard(published.mutex);
  for (auto file = published.files.begin(); file != published.files.end(); ++file) {
    if (*file == path) {
      SeamRemoveFile(path);
      published.files.erase(file);
      break;
    }
  }
  for (auto lock = published.locks.begin(); lock != published.locks.end(); ++lock) {
    if (lock->first == lock_file) {
      SeamUnlockFile(lock->second);
      published.locks.erase(lock);
      break;
    }
  }
}

}  // namespace cpictcp
