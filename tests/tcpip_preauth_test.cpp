// Connections that have not finished their TLS handshake and their attach: driven by the
// listener's one thread, they hold no thread and no place in the connections or conversations
// limits, and however many come, from however many addresses, a valid partner's allocation is
// served at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tcp_config.h"
#include "tcp_seam.h"
#include "tcpip_calls.h"

namespace tcptest {
namespace {

using zeptest::Contains;
using zeptest::ReadFile;

uint16_t ListenerPort() {
  std::string text, host;
  uint16_t port = 0;
  if (cpictcp::SeamReadSmallFile(TheHarness().RunDir() + "/B.addr", 300, &text) != 0) return 0;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return cpictcp::ParseAddress(text, &host, &port) ? port : 0;
}

// A plain TCP connection to B's listener from a loopback address of its own, as an attacker with
// many addresses would make it.
int ConnectFrom(const std::string& source, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int ThreadsOfThisProcess() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// The start of a ClientHello: a record header that announces more than ever comes.
constexpr unsigned char kHelloBytes[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01,
                                         0xfc, 0x03, 0x03, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a};

enum class Attack { kSilent, kHalfHello, kSlowHello, kReopened };

// Keeps `count` connections open to the listener from addresses 127.0.0.2 on (`per_address`
// from each), each doing what the attack does, on a thread of its own until stopped.
class Attacker {
 public:
  Attacker(Attack attack, int count, int per_address, uint16_t port)
      : attack_(attack), port_(port), fds_(static_cast<std::size_t>(count), -1) {
    for (int i = 0; i < count; ++i) {
      sources_.push_back("127.0.0." + std::to_string(2 + i / per_address));
    }
    for (std::size_t i = 0; i < fds_.size(); ++i) Open(i);
    thread_ = std::thread([this] { Run(); });
  }
  ~Attacker() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }
  int opened() const { return opened_.load(); }

 private:
  void Open(std::size_t i) {
    fds_[i] = ConnectFrom(sources_[i], port_);
    if (fds_[i] < 0) return;
    ++opened_;
    if (attack_ == Attack::kHalfHello) send(fds_[i], kHelloBytes, sizeof kHelloBytes, MSG_NOSIGNAL);
  }

  void Run() {
    std::size_t next_byte = 0;
    while (!stop_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (fds_[i] < 0) continue;
        if (attack_ == Attack::kSlowHello) {
          // One byte of a hello at a time, each connection in turn.
          send(fds_[i], &kHelloBytes[next_byte % sizeof kHelloBytes], 1, MSG_NOSIGNAL);
        }
        if (attack_ != Attack::kReopened) continue;
        pollfd p{fds_[i], POLLIN, 0};
        char scratch[256];
        if (poll(&p, 1, 0) == 1 && recv(fds_[i], scratch, sizeof scratch, MSG_DONTWAIT) <= 0) {
          // Closed by the listener: opened again at once, as soon as it lets one go.
          close(fds_[i]);
          Open(i);
        }
      }
      ++next_byte;
    }
  }

  const Attack attack_;
  const uint16_t port_;
  std::vector<int> fds_;
  std::vector<std::string> sources_;
  std::atomic<int> opened_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(TcpipTest, UnattachedConnectionsHoldNoThreadAndNoPlaceAValidPartnerNeeds) {
  // Far fewer places than attacking connections, and a handshake time that lets the slow ones
  // linger through the allocation.
  ConfigOverride limit(
      "limit connections 4\nlimit conversations 4\nlimit handshakes 16\n"
      "limit handshakes-per-address 4\ntimeout handshake 3\n");
  const uint16_t port = ListenerPort();
  ASSERT_NE(port, 0);
  constexpr int kAttacking = 40;
  const struct {
    const char* what;
    Attack attack;
  } kRows[] = {
      {"silent", Attack::kSilent},
      {"half a hello", Attack::kHalfHello},
      {"a slow hello", Attack::kSlowHello},
      {"re-opened as soon as let go", Attack::kReopened},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.what);
    const int threads_before = ThreadsOfThisProcess();
    Attacker attacker(row.attack, kAttacking, 4, port);
    ASSERT_EQ(attacker.opened(), kAttacking);
    // Time for the listener to take them in (a wait, not a measurement).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LE(ThreadsOfThisProcess(), threads_before + 1)
        << "the attacker's one thread, and no thread for any of its connections";
    ConvId a{}, b{};
    ASSERT_EQ(InitExplicit(&a, kLocalLu, kTestTp), CM_OK);
    EXPECT_EQ(Allocate(a), CM_OK) << "at once, not after a retry\n"
                                  << ReadFile(TheHarness().LogPath());
    ASSERT_EQ(Accept(&b), CM_OK);
    ASSERT_EQ(Send(a, "ping"), CM_OK);
    ASSERT_EQ(Flush(a), CM_OK);
    const Received got = Receive(b, 10);
    EXPECT_EQ(got.data, "ping");
    EXPECT_EQ(Deallocate(a, CM_DEALLOCATE_ABEND), CM_OK);
    EXPECT_EQ(Receive(b, 10).rc, CM_DEALLOCATED_ABEND);
  }
  EXPECT_TRUE(Contains(ReadFile(TheHarness().LogPath()), "(limit handshakes"))
      << "the attacking connections beyond the limits were let go";
}

}  // namespace
}  // namespace tcptest
