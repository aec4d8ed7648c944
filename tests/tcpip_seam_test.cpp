// The provider's seams through their portable calls, on every system: each address of a name
// tried in turn and what an error means, bytes carried whole, files written whole and read
// with a bound, lines of two writers appended whole, a file removed only by its publisher, a
// folder removed around a lock file still held, threads whose bodies may throw and whose threads
// are kept, and each thread's own slot.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tcp_process.h"
#include "tcp_seam.h"
#include "tcpip_fixture.h"

namespace {

using cpictcp::kNoSocket;
using cpictcp::Socket;

constexpr auto kTestLimit = std::chrono::seconds(60);
constexpr int kWaitMs = 10000;

// A listener on the loopback address, and a port on which nothing listens.
struct Ports {
  Socket listener = kNoSocket;
  uint16_t listening = 0;
  uint16_t silent = 0;
};

Ports OpenPorts() {
  Ports ports;
  int error = 0;
  ports.listener = cpictcp::SeamListen("127.0.0.1", 0, &ports.listening, &error);
  EXPECT_NE(ports.listener, kNoSocket) << error;
  const Socket closed = cpictcp::SeamListen("127.0.0.1", 0, &ports.silent, &error);
  EXPECT_NE(closed, kNoSocket) << error;
  cpictcp::SeamClose(closed);
  return ports;
}

class TcpipSeamTest : public ::testing::Test {
 protected:
  zeptest::Watchdog watchdog_{kTestLimit, "tcpip_seam_test: a test did not finish"};
};

// A name with several addresses connects through the one that answers; a refusal and a name
// that does not resolve both read as a partner that is not there now, each with its own number.
TEST_F(TcpipSeamTest, EachAddressIsTriedAndAFailureSaysWhy) {
  const Ports ports = OpenPorts();
  const struct {
    const char* what;
    std::string host;
    uint16_t port;
    int error;  // 0: connects
  } kRows[] = {
      {"the loopback address", "127.0.0.1", ports.listening, 0},
      {"a name", "localhost", ports.listening, 0},
      {"nothing listening", "127.0.0.1", ports.silent, ECONNREFUSED},
      {"a name that does not resolve", "no-such-host.invalid", ports.listening, EHOSTUNREACH},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.what);
    int error = 0;
    const Socket socket = cpictcp::SeamConnect(row.host, row.port, kWaitMs, &error);
    if (row.error == 0) {
      ASSERT_NE(socket, kNoSocket) << error;
      std::string peer;
      const Socket accepted = cpictcp::SeamAccept(ports.listener, &peer, &error);
      ASSERT_NE(accepted, kNoSocket) << error;
      EXPECT_EQ(peer.rfind("127.0.0.1:", 0), 0u) << peer;
      EXPECT_GT(peer.size(), std::string("127.0.0.1:").size()) << peer;
      cpictcp::SeamClose(accepted);
      cpictcp::SeamClose(socket);
    } else {
      EXPECT_EQ(socket, kNoSocket);
      EXPECT_EQ(error, row.error);
      EXPECT_TRUE(cpictcp::SeamPartnerUnreachable(error));
    }
  }
  EXPECT_FALSE(cpictcp::SeamPartnerUnreachable(EACCES)) << "a failure of this system";
  cpictcp::SeamClose(ports.listener);
}

// Every byte sent arrives once and in order, also when the receiver takes them in pieces; a
// non-blocking receive with nothing there says so; what is left unread is dropped without a wait.
TEST_F(TcpipSeamTest, BytesArriveWholeAndAnEmptyReceiveSaysSo) {
  const Ports ports = OpenPorts();
  int error = 0;
  const Socket client = cpictcp::SeamConnect("127.0.0.1", ports.listening, kWaitMs, &error);
  ASSERT_NE(client, kNoSocket) << error;
  std::string peer;
  const Socket server = cpictcp::SeamAccept(ports.listener, &peer, &error);
  ASSERT_NE(server, kNoSocket) << error;
  EXPECT_EQ(cpictcp::SeamSetKeepAlive(server, 30), 0);

  std::string sent(3 << 20, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i)
    sent[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  std::thread sender([&] {
    int send_error = 0;
    EXPECT_TRUE(cpictcp::SeamSendAll(client, sent.data(), sent.size(), &send_error)) << send_error;
  });
  std::string received;
  std::vector<char> piece(10007);
  while (received.size() < sent.size()) {
    ASSERT_EQ(cpictcp::SeamWaitReadable(server, kWaitMs, &error), 1);
    const long n = cpictcp::SeamRecvSome(server, piece.data(), piece.size(), &error);
    ASSERT_GT(n, 0) << error;
    received.append(piece.data(), static_cast<std::size_t>(n));
  }
  sender.join();
  EXPECT_TRUE(received == sent) << "bytes lost, doubled or out of order";

  ASSERT_TRUE(cpictcp::SeamSetBlocking(server, false, &error)) << error;
  EXPECT_EQ(cpictcp::SeamRecvSome(server, piece.data(), piece.size(), &error), -1);
  EXPECT_EQ(error, EWOULDBLOCK);
  ASSERT_TRUE(cpictcp::SeamSetBlocking(server, true, &error)) << error;

  ASSERT_TRUE(cpictcp::SeamSendAll(client, "left over", 9, &error));
  ASSERT_EQ(cpictcp::SeamWaitReadable(server, kWaitMs, &error), 1);
  cpictcp::SeamDiscardPending(server);
  EXPECT_EQ(cpictcp::SeamWaitReadable(server, 0, &error), 0) << "nothing left to read";
  cpictcp::SeamClose(client);
  ASSERT_EQ(cpictcp::SeamWaitReadable(server, kWaitMs, &error), 1);
  EXPECT_EQ(cpictcp::SeamRecvSome(server, piece.data(), piece.size(), &error), 0) << "the end";
  cpictcp::SeamClose(server);
  cpictcp::SeamClose(ports.listener);
}

// A published file replaces the one before whole and leaves nothing beside it; a small read
// stops at its bound.
TEST_F(TcpipSeamTest, FilesAreReplacedWholeAndReadWithABound) {
  const std::string dir = zeptest::MakeTempFolder("tcpip_seam");
  ASSERT_FALSE(dir.empty());
  const std::string path = dir + "/LU.addr";
  ASSERT_EQ(cpictcp::SeamPublishFile(path, "first and longer\n"), 0);
  ASSERT_EQ(cpictcp::SeamPublishFile(path, "second\n"), 0);
  const struct {
    const char* what;
    std::string path;
    std::size_t max_bytes;
    int rc;
    std::string text;
  } kRows[] = {
      {"the whole file", path, 100, 0, "second\n"},
      {"exactly its size", path, 7, 0, "second\n"},
      {"more than the bound", path, 6, EFBIG, ""},
      {"no such file", dir + "/none.addr", 100, ENOENT, ""},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.what);
    std::string text;
    EXPECT_EQ(cpictcp::SeamReadSmallFile(row.path, row.max_bytes, &text), row.rc);
    if (row.rc == 0) {
      EXPECT_EQ(text, row.text);
    }
  }
  EXPECT_EQ(cpictcp::SeamRemoveFile(path), 0);
  EXPECT_TRUE(std::filesystem::is_empty(dir)) << "a temporary file left behind";
  std::filesystem::remove_all(dir);
}

// A file published again and again while others read it, as partners read an address file
// that its listener replaces: one reader holds it open for a second (a partner slowed down on a
// loaded machine), others read it now and then. Every publish succeeds, every read gets one of
// the texts whole, and no temporary file is left.
TEST_F(TcpipSeamTest, AFilePublishedWhileOthersReadItIsReplacedWhole) {
  const std::string dir = zeptest::MakeTempFolder("tcpip_seam");
  ASSERT_FALSE(dir.empty());
  const std::string path = dir + "/LU.addr";
  const std::string texts[] = {"127.0.0.1:1111\n", "[::1]:22222\n"};
  ASSERT_EQ(cpictcp::SeamPublishFile(path, texts[0]), 0);
  std::atomic<bool> done{false}, held{false};
  std::atomic<int> torn{0}, reads{0};
  std::vector<std::thread> readers;
  readers.emplace_back([&] {
    std::ifstream slow(path);
    held = slow.is_open();
    std::this_thread::sleep_for(std::chrono::seconds(1));
  });
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        std::string text;
        if (cpictcp::SeamReadSmallFile(path, 100, &text) == 0) {
          ++reads;
          if (text != texts[0] && text != texts[1]) ++torn;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  while (!held.load()) std::this_thread::yield();
  constexpr int kPublishes = 100;
  int failed = 0, first_error = 0;
  for (int i = 0; i < kPublishes; ++i) {
    if (const int rc = cpictcp::SeamPublishFile(path, texts[(i + 1) % 2]); rc != 0) {
      if (failed++ == 0) first_error = rc;
    }
  }
  done = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(failed, 0) << "the first failure: " << cpictcp::SeamFileErrorText(first_error);
  EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
  std::string last;
  EXPECT_EQ(cpictcp::SeamReadSmallFile(path, 100, &last), 0);
  EXPECT_EQ(last, texts[kPublishes % 2]);
  EXPECT_EQ(cpictcp::SeamRemoveFile(path), 0);
  EXPECT_TRUE(std::filesystem::is_empty(dir)) << "a temporary file left behind";
  std::filesystem::remove_all(dir);
}

// Lines end as the system's readers expect.
#if defined(_WIN32)
constexpr char kLineEnd[] = "\r\n";
#else
constexpr char kLineEnd[] = "\n";
#endif

// Two writers, each with an open of its own of one file, as an attach manager and the program
// it started write one log: every line of both is there exactly once, whole, in its writer's
// order, and with the system's line end; none is written over by the other.
TEST_F(TcpipSeamTest, LinesAppendedThroughTwoOpensOfAFileAreAllKeptWhole) {
  const std::string dir = zeptest::MakeTempFolder("tcpip_seam");
  ASSERT_FALSE(dir.empty());
  const std::string path = dir + "/shared.log";
  constexpr int kLines = 3000;
  const char* const kNames[] = {"first", "second"};
  std::atomic<int> opened{0}, failed{0}, first_error{0};
  std::vector<std::thread> writers;
  for (const char* name : kNames) {
    writers.emplace_back([&, name] {
      int error = 0;
      const cpictcp::AppendFile file = cpictcp::SeamOpenAppendFile(path, &error);
      ++opened;
      if (file == cpictcp::kNoAppendFile) {
        first_error = error;
        ++failed;
        return;
      }
      // Both open before either writes, so that they write at the same time.
      while (opened.load() < 2) std::this_thread::yield();
      for (int i = 0; i < kLines; ++i) {
        // Lines of different lengths, so that one written over shows.
        const std::string line = std::string(name) + " " + std::to_string(i) + " " +
                                 std::string(static_cast<std::size_t>(i % 7), '.');
        if (const int rc = cpictcp::SeamAppendLine(file, line); rc != 0) {
          first_error = rc;
          ++failed;
        }
      }
      cpictcp::SeamCloseAppendFile(file);
    });
  }
  for (std::thread& writer : writers) writer.join();
  ASSERT_EQ(failed.load(), 0) << cpictcp::SeamErrorText(first_error.load());
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  // Each line is one writer's name, its number and as many dots as the number gives.
  std::vector<int> seen[2] = {std::vector<int>(kLines, 0), std::vector<int>(kLines, 0)};
  int last[2] = {-1, -1};
  int torn = 0, out_of_order = 0;
  std::string first_torn;
  const std::string end = kLineEnd;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t stop = text.find(end, at);
    const std::string line = text.substr(at, stop == std::string::npos ? stop : stop - at);
    at = stop == std::string::npos ? text.size() : stop + end.size();
    int writer = -1, number = -1;
    for (int w = 0; w < 2 && writer < 0; ++w) {
      const std::string name = std::string(kNames[w]) + " ";
      if (line.rfind(name, 0) != 0) continue;
      const std::size_t space = line.find(' ', name.size());
      if (space == std::string::npos) break;
      const char* digits = line.data() + name.size();
      if (std::from_chars(digits, line.data() + space, number).ptr != line.data() + space) break;
      if (number >= 0 && number < kLines && stop != std::string::npos &&
          line == name + std::to_string(number) + " " +
                      std::string(static_cast<std::size_t>(number % 7), '.')) {
        writer = w;
      }
    }
    if (writer < 0) {
      if (torn++ == 0) first_torn = line;
      continue;
    }
    ++seen[writer][static_cast<std::size_t>(number)];
    if (number < last[writer]) ++out_of_order;
    last[writer] = number;
  }
  EXPECT_EQ(torn, 0) << "lines torn or run together, the first: \"" << first_torn << "\"";
  EXPECT_EQ(out_of_order, 0);
  for (int w = 0; w < 2; ++w) {
    int missing = 0, repeated = 0;
    for (const int times : seen[w]) {
      if (times == 0) ++missing;
      if (times > 1) ++repeated;
    }
    EXPECT_EQ(missing, 0) << kNames[w] << "'s lines lost";
    EXPECT_EQ(repeated, 0) << kNames[w] << "'s lines written more than once";
  }
  std::filesystem::remove_all(dir);
}

// A publisher's file is removed only while it holds what that publisher wrote: a file that
// another process has published at the name since stays, whole, and nothing is left beside it.
TEST_F(TcpipSeamTest, OnlyAFileThatStillHoldsWhatItsPublisherWroteIsRemoved) {
  const std::string mine = "127.0.0.1:1111\n";
  const struct {
    const char* what;
    const char* there;  // what the file at the name holds; null: no file
    int rc;
  } kRows[] = {
      {"its own file", "127.0.0.1:1111\n", 0},
      {"another's file", "127.0.0.1:2222\n", EEXIST},
      {"another's that begins like it", "127.0.0.1:11112\n", EEXIST},
      {"another's shorter one", "127.0.0.1:1\n", EEXIST},
      {"no file", nullptr, ENOENT},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.what);
    const std::string dir = zeptest::MakeTempFolder("tcpip_seam");
    ASSERT_FALSE(dir.empty());
    const std::string path = dir + "/LU.addr";
    if (row.there != nullptr) {
      ASSERT_EQ(cpictcp::SeamPublishFile(path, mine), 0);
      ASSERT_EQ(cpictcp::SeamPublishFile(path, row.there), 0) << "published again";
    }
    std::string aside;
    ASSERT_TRUE(cpictcp::SeamNameBeside(path, ".gone", &aside));
    EXPECT_EQ(cpictcp::SeamRemoveOwnFile(path, mine, aside), row.rc);
    std::string left;
    const int read = cpictcp::SeamReadSmallFile(path, 100, &left);
    if (row.rc == EEXIST) {
      EXPECT_EQ(read, 0) << "another's file was removed";
      EXPECT_EQ(left, row.there);
      EXPECT_EQ(cpictcp::SeamRemoveFile(path), 0);
    } else {
      EXPECT_EQ(read, ENOENT) << "the file is still there: " << left;
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir)) << "a file left beside it";
    std::filesystem::remove_all(dir);
  }
}

// A file moved to a name that is taken leaves both where they are; to a free name it moves.
TEST_F(TcpipSeamTest, AMoveThatWouldReplaceAFileIsRefused) {
  const std::string dir = zeptest::MakeTempFolder("tcpip_seam");
  ASSERT_FALSE(dir.empty());
  const std::string from = dir + "/from", taken = dir + "/taken", free = dir + "/free";
  ASSERT_EQ(cpictcp::SeamPublishFile(from, "moved\n"), 0);
  ASSERT_EQ(cpictcp::SeamPublishFile(taken, "stays\n"), 0);
  EXPECT_EQ(cpictcp::SeamMoveFileNoReplace(from, taken), EEXIST);
  std::string text;
  EXPECT_EQ(cpictcp::SeamReadSmallFile(taken, 100, &text), 0);
  EXPECT_EQ(text, "stays\n");
  EXPECT_EQ(cpictcp::SeamReadSmallFile(from, 100, &text), 0);
  EXPECT_EQ(text, "moved\n");
  EXPECT_EQ(cpictcp::SeamMoveFileNoReplace(from, free), 0);
  EXPECT_EQ(cpictcp::SeamReadSmallFile(free, 100, &text), 0);
  EXPECT_EQ(text, "moved\n");
  EXPECT_EQ(cpictcp::SeamReadSmallFile(from, 100, &text), ENOENT);
  std::filesystem::remove_all(dir);
}

// A test's folder removed while the provider's lock file in it is still held, as a listening
// process holds it until it ends: everything else goes in one pass, and the system still has room
// for files afterwards. Under Wine each try at the held file costs the wineserver a descriptor
// until the lock is released; a removal that keeps trying takes them all, and then no program of
// the server can open a file, a socket or a thread.
TEST_F(TcpipSeamTest, AFolderWithAHeldLockFileIsRemovedAroundItInOnePass) {
  const std::filesystem::path dir = zeptest::MakeTempFolder("tcpip_seam");
  ASSERT_FALSE(dir.empty());
  const std::filesystem::path run = dir / "run";
  ASSERT_TRUE(std::filesystem::create_directory(run));
  const std::filesystem::path others[] = {dir / "cpictcp.conf", run / "LU.addr"};
  for (const std::filesystem::path& other : others) {
    std::ofstream file(other);
    file << "text\n";
    ASSERT_TRUE(file.good()) << other;
  }
  int error = 0;
  const cpictcp::FileLock lock = cpictcp::SeamLockFile((run / "LU.lock").string(), &error);
  ASSERT_NE(lock, cpictcp::kNoLock) << error;

  zeptest::RemoveTempFolder(dir);
  for (const std::filesystem::path& other : others) {
    EXPECT_FALSE(std::filesystem::exists(other)) << other;
  }
  constexpr int kFiles = 32;
  const std::filesystem::path after = zeptest::MakeTempFolder("tcpip_seam");
  EXPECT_FALSE(after.empty()) << "no room for a folder after the removal";
  if (!after.empty()) {
    std::vector<std::ofstream> files;
    for (int i = 0; i < kFiles; ++i) {
      files.emplace_back(after / std::to_string(i));
      EXPECT_TRUE(files.back().is_open()) << "no room for file " << i << " after the removal";
    }
    files.clear();
    zeptest::RemoveTempFolder(after);
    EXPECT_FALSE(std::filesystem::exists(after));
  }

  // Once the lock is let go, nothing stays behind.
  cpictcp::SeamUnlockFile(lock);
  zeptest::RemoveTempFolder(dir);
  EXPECT_FALSE(std::filesystem::exists(dir));
}

// Bodies that throw end alone: the process goes on, every later body runs, and a thread whose
// body has returned carries a later one.
TEST_F(TcpipSeamTest, ABodyThatThrowsEndsAloneAndFinishedThreadsAreKept) {
  // For the whole process: a body's thread may still be on its way out when the test ends.
  static struct Runs {
    std::mutex mutex;
    std::condition_variable changed;
    int done = 0;
    int most_on_one_thread = 0;
  } runs;
  constexpr int kBodies = 20;
  for (int i = 0; i < kBodies; ++i) {
    auto body = [](void* argument) {
      auto* r = static_cast<Runs*>(argument);
      static thread_local int on_this_thread = 0;
      ++on_this_thread;
      {
        std::lock_guard<std::mutex> lock(r->mutex);
        ++r->done;
        if (on_this_thread > r->most_on_one_thread) r->most_on_one_thread = on_this_thread;
        r->changed.notify_all();
      }
      if (on_this_thread % 2 == 1) throw std::runtime_error("a body's failure");
    };
    int error = 0;
    ASSERT_TRUE(cpictcp::SeamStartThread(body, &runs, &error)) << error;
    std::unique_lock<std::mutex> lock(runs.mutex);
    runs.changed.wait(lock, [&] { return runs.done == i + 1; });
    // Time for the thread to be back among the kept ones before the next start; a start that
    // finds none kept still runs, on a new thread.
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::lock_guard<std::mutex> lock(runs.mutex);
  EXPECT_EQ(runs.done, kBodies);
  EXPECT_GT(runs.most_on_one_thread, 1) << "no thread carried a second body";
}

// Each thread has its own value in the thread slot, and the slot's cleanup gets a thread's last
// value as that thread ends, before a join returns.
TEST_F(TcpipSeamTest, EachThreadHasItsOwnSlotValueCleanedUpAsItEnds) {
  static std::mutex mutex;
  static std::vector<void*> cleaned;
  const auto cleanup = [](void* value) {
    std::lock_guard<std::mutex> lock(mutex);
    cleaned.push_back(value);
  };
  int mine = 0, first = 0, last = 0;
  ASSERT_TRUE(cpictcp::SeamSetThreadValue(&mine, cleanup));
  std::thread other([&] {
    EXPECT_EQ(cpictcp::SeamThreadValue(), nullptr) << "a new thread sees another's value";
    ASSERT_TRUE(cpictcp::SeamSetThreadValue(&first, cleanup));
    EXPECT_EQ(cpictcp::SeamThreadValue(), &first);
    ASSERT_TRUE(cpictcp::SeamSetThreadValue(&last, cleanup));
    EXPECT_EQ(cpictcp::SeamThreadValue(), &last);
  });
  other.join();
  EXPECT_EQ(cpictcp::SeamThreadValue(), &mine);
  ASSERT_TRUE(cpictcp::SeamSetThreadValue(nullptr, cleanup));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(cleaned, std::vector<void*>{&last}) << "cleaned up other than the ended thread's last";
}

// The user a TP runs as is looked up as it starts; what the system cannot or must not do is a
// refusal whose reason names the user, never a start as some other user.
TEST_F(TcpipSeamTest, AUserToRunATpAsIsFoundOrRefusedWithTheReason) {
  const cpictcp::ProcessUser self = cpictcp::SeamProcessUser();
  const bool superuser = self == cpictcp::ProcessUser::kSuperuser;
  const struct {
    const char* user;
    int posix_error;  // 0: found
    const char* posix_why;
  } kRows[] = {
      {"zep-no-such-user", ESRCH, "user zep-no-such-user is not in the local user database"},
      {"0", EPERM,
       "user 0 is uid 0: a TP runs as the superuser only where its tp statement says "
       "`as root`"},
      {"root", superuser ? 0 : EPERM, "cannot switch to user root (uid 0)"},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.user);
    cpictcp::RunAs who;
    std::string why;
    const int rc = cpictcp::SeamFindRunAsUser(row.user, &who, &why);
    if (self == cpictcp::ProcessUser::kCannotSwitch) {
      EXPECT_EQ(rc, ENOSYS);
      EXPECT_NE(why.find("Windows starts a TP as the user of the process that starts it"),
                std::string::npos)
          << why;
      EXPECT_NE(why.find(row.user), std::string::npos) << why;
      continue;
    }
    EXPECT_EQ(rc, row.posix_error) << why;
    if (rc == 0) {
      EXPECT_TRUE(who.switch_user);
      EXPECT_EQ(who.uid, 0u);
      EXPECT_EQ(who.gid, 0u);
    } else {
      EXPECT_NE(why.find(row.posix_why), std::string::npos) << why;
      EXPECT_FALSE(who.switch_user);
    }
  }
}

}  // namespace
