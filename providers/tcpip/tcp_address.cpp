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
  // What was written is how the file is told from one that another process has published at
  // the same name since (possible once the lock file beside it was removed).
  struct File {
    std::string path;
    std::string text;
    std::string aside;  // where it is moved to be looked at before it is removed
  };
  std::mutex mutex;
  std::vector<File> files;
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
bool Trusted(const std::string& path, const char* what, const FileOwnership& ownership) {
  if (ownership.by_self || ownership.by_root) return true;
  Log("%s %s belongs to another user (%s), not to this user or root: ignored", what, path.c_str(),
      ownership.owner.c_str());
  return false;
}

bool TrustedFile(const std::string& path, const char* what) {
  FileOwnership ownership;
  if (SeamFileOwnership(path, &ownership) != 0) return true;  // absent: the caller finds out
  return Trusted(path, what, ownership);
}

// What the allocating side has learnt from the run folder: each address file as it was when it
// was last read and judged, and each partner's lock file kept open. An address file whose stamp
// (identity, size, times, mode and owner) is unchanged is the file judged before, and its
// address is taken again without the run folder's check, the owner's or a read; one that
// changed in any way, another user's included, is judged afresh. A lock file is kept open while
// a listener holds it, so that an allocation looks at the lock without opening the file; once
// nobody holds it, the file at the name is looked at afresh.
struct Learnt {
  struct Address {
    std::string path;
    FileStamp stamp;
    std::string host;
    uint16_t port = 0;
  };
  struct Probe {
    std::string path;
    FileLock probe = kNoLock;
  };
  std::mutex mutex;
  std::vector<Address> addresses;
  std::vector<Probe> probes;
};
// However many partners a configuration names; beyond this, files are read at every look.
constexpr std::size_t kMaxLearnt = 64;

Learnt& TheLearnt() {
  // Never destroyed: a verb may run on another thread while the process exits.
  static Learnt* learnt = new Learnt;
  return *learnt;
}

bool KnownAddress(const std::string& path, const FileStamp& stamp, std::string* host,
                  uint16_t* port) {
  Learnt& learnt = TheLearnt();
  std::lock_guard<std::mutex> lock(learnt.mutex);
  for (const Learnt::Address& known : learnt.addresses) {
    if (known.path != path) continue;
    if (!(known.stamp == stamp)) return false;
    *host = known.host;
    *port = known.port;
    return true;
  }
  return false;
}

void LearnAddress(const std::string& path, const FileStamp& stamp, const std::string& host,
                  uint16_t port) {
  Learnt& learnt = TheLearnt();
  std::lock_guard<std::mutex> lock(learnt.mutex);
  for (Learnt::Address& known : learnt.addresses) {
    if (known.path != path) continue;
    known.stamp = stamp;
    known.host = host;
    known.port = port;
    return;
  }
  if (learnt.addresses.size() < kMaxLearnt) learnt.addresses.push_back({path, stamp, host, port});
}

// True while a listener of this user (or root) holds the lock at lock_file. Another user's lock
// proves nothing about the partner's listener.
bool ListenerHolds(const std::string& lock_file) {
  Learnt& learnt = TheLearnt();
  // Under the lock throughout: a probe is never closed while another thread looks through it.
  std::lock_guard<std::mutex> lock(learnt.mutex);
  auto known = learnt.probes.begin();
  while (known != learnt.probes.end() && known->path != lock_file) ++known;
  if (known != learnt.probes.end()) {
    if (SeamProbeLock(known->probe)) return true;
    // The file at the name may be another now: looked at afresh.
    SeamUnlockFile(known->probe);
    learnt.probes.erase(known);
  }
  FileOwnership ownership;
  int error = 0;
  const FileLock probe = SeamOpenLockProbe(lock_file, &ownership, &error);
  if (probe == kNoLock) return false;
  if (!Trusted(lock_file, "the lock file", ownership) || !SeamProbeLock(probe)) {
    SeamUnlockFile(probe);
    return false;
  }
  if (learnt.probes.size() < kMaxLearnt) {
    learnt.probes.push_back({lock_file, probe});
  } else {
    SeamUnlockFile(probe);
  }
  return true;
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
  for (const Published::File& file : published.files) {
    (void)SeamRemoveOwnFile(file.path, file.text, file.aside);
  }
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
  // One look at the file; unchanged since it was judged, it is taken as it was then.
  FileStamp stamp;
  FileOwnership ownership;
  const bool looked = SeamLinkStamp(path, &stamp, &ownership) == 0;
  if (!looked || !KnownAddress(path, stamp, host, port)) {
    // A folder others may write to could hold an address file of theirs: nothing in it is
    // taken.
    if (SeamCheckRunFolder(config.rundir, why) != 0) return CM_ALLOCATE_FAILURE_NO_RETRY;
    if (looked && !Trusted(path, "the address file", ownership)) {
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
    // A file that changed while it was read is judged again next time: its stamp no longer
    // matches.
    if (looked) LearnAddress(path, stamp, *host, *port);
  }
  // The configuration's own addresses were checked when it loaded; a published one is checked
  // here, against the configuration of this call, or plain TCP could be sent off this machine.
  if (!config.tls && !IsLoopbackHost(*host)) {
    *why = "the address file " + path + " names " + *host +
           ", not a loopback address, and with tls off plain TCP is allowed only on loopback";
    return CM_ALLOCATE_FAILURE_NO_RETRY;
  }
  // An address that no listener stands behind is stale: whoever took the port since is not
  // the partner, and is not asked. This process's own listener is known without a look, which
  // could drop its lock.
  const std::string lock_file = LockFile(config, lu);
  if (!HeldHere(lock_file) && !ListenerHolds(lock_file)) {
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
  // The name it is moved to for that is chosen now: the process's end is no time to need
  // random bytes.
  Published::File file{path, AddressText(host, port) + "\n", std::string()};
  int rc = SeamNameBeside(path, ".gone", &file.aside) ? 0 : EIO;
  if (rc == 0) {
    published.files.push_back(file);
    rc = SeamPublishFile(path, file.text);
    if (rc != 0) published.files.pop_back();
  }
  if (rc != 0) {
    *why =
        "cannot publish the address of " + lu.name + " in " + path + ": " + SeamFileErrorText(rc);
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
    if (file->path == path) {
      (void)SeamRemoveOwnFile(file->path, file->text, file->aside);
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
