// The provider's log as an operator reads it, with no trace switch: every line stamped with the
// time in UTC, each refusal naming the partner's address and the cause, and a partner refused
// again and again for one cause summed rather than written once per connection.
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.h"
#include "tcp_diag.h"
#include "tcpip_calls.h"

namespace tcptest {
namespace {

using zeptest::Contains;
using zeptest::ReadFile;
using namespace std::chrono_literals;

// The test's own address on a raw connection, as the provider sees it.
std::string LocalAddress(const RawEnd& raw) {
  sockaddr_in self{};
  socklen_t length = sizeof self;
  if (getsockname(raw.fd(), reinterpret_cast<sockaddr*>(&self), &length) != 0) return "?";
  return "127.0.0.1:" + std::to_string(ntohs(self.sin_port));
}

TEST(TcpipLogFormatTest, EveryLineStartsWithItsTimeInUtc) {
  using namespace std::chrono;
  const struct {
    sys_time<milliseconds> when;
    const char* text;
  } kRows[] = {
      {sys_days{1970y / 1 / 1}, "1970-01-01T00:00:00.000Z"},
      {sys_days{2026y / 12 / 25} + 9h + 30min + 250ms, "2026-12-25T09:30:00.250Z"},
      {sys_days{2024y / 2 / 29} + 23h + 59min + 59s + 999ms, "2024-02-29T23:59:59.999Z"},
  };
  for (const auto& row : kRows) {
    EXPECT_EQ(cpictcp::UtcTimestamp(row.when), row.text);
  }
}

TEST(TcpipLogFormatTest, APartnersHostIsItsAddressWithoutThePort) {
  const struct {
    const char* address;
    const char* host;
  } kRows[] = {
      {"127.0.0.1:40123", "127.0.0.1"},
      {"[::1]:7000", "::1"},
      {"::1", "::1"},
      {"ZEPNET.LUB", "ZEPNET.LUB"},
  };
  for (const auto& row : kRows) EXPECT_EQ(cpictcp::HostOf(row.address), row.host) << row.address;
}

// A complaint repeated at once is written once, but a log that replaces another hears it anew.
TEST(TcpipLogFormatTest, AComplaintRepeatedIsHeldBackOnlyInTheLogThatHasIt) {
  const std::string dir = zeptest::MakeTempFolder("tcpip_log_test");
  ASSERT_FALSE(dir.empty());
  const std::string first = dir + "/first.log", second = dir + "/second.log";
  cpictcp::SetLogFile(first);
  cpictcp::Complain("the same complaint");
  cpictcp::Complain("the same complaint");
  cpictcp::SetLogFile(second);
  cpictcp::Complain("the same complaint");
  cpictcp::SetLogFile("");
  const auto count = [](const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = text.find("the same complaint"); at != std::string::npos;
         at = text.find("the same complaint", at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(count(ReadFile(first)), 1u);
  EXPECT_EQ(count(ReadFile(second)), 1u);
  zeptest::RemoveTempFolder(dir);
}

TEST(TcpipLogFormatTest, RepeatsFromOneHostAreSummedIntoOneLinePerInterval) {
  using cpictcp::RepeatCounter;
  RepeatCounter counter;
  const RepeatCounter::Clock::time_point start{1h};
  const std::string host = "192.0.2.7";
  const std::string line = "refused connection from 192.0.2.7: TLS failed: no certificate";
  EXPECT_TRUE(counter.Note(host, line, start)) << "the first is written";
  for (int i = 1; i <= 5; ++i) EXPECT_FALSE(counter.Note(host, line, start + i * 1s));
  EXPECT_TRUE(counter.Note("192.0.2.8", line, start + 1s)) << "another host is news";
  EXPECT_TRUE(counter.Note(host, line + " either", start + 1s)) << "another cause is news";
  EXPECT_TRUE(counter.Due(start + 9s, 10s).empty()) << "the interval has not ended";
  EXPECT_EQ(counter.Due(start + 10s, 10s),
            std::vector<std::string>{line + " (and 5 more times from 192.0.2.7 within 10 s)"});
  // Still going on: the next interval is counted alike, and sums to a line of its own.
  EXPECT_FALSE(counter.Note(host, line, start + 12s));
  EXPECT_TRUE(counter.Due(start + 19s, 10s).empty());
  EXPECT_EQ(counter.Due(start + 20s, 10s),
            std::vector<std::string>{line + " (and 1 more times from 192.0.2.7 within 10 s)"});
  // Quiet for a whole interval: forgotten, so its next line is news again.
  EXPECT_TRUE(counter.Due(start + 31s, 10s).empty());
  EXPECT_TRUE(counter.Note(host, line, start + 32s));
  // What is still counted when the process ends is written then.
  EXPECT_FALSE(counter.Note(host, line, start + 33s));
  EXPECT_EQ(counter.All(),
            std::vector<std::string>{
                line + " (and 1 more times from 192.0.2.7 before the process ended)"});
  EXPECT_TRUE(counter.All().empty());
}

TEST(TcpipLogFormatTest, KindsBeyondTheBoundAreCountedTogether) {
  using cpictcp::RepeatCounter;
  RepeatCounter counter;
  const RepeatCounter::Clock::time_point start{1h};
  for (std::size_t i = 0; i < RepeatCounter::kMaxKinds; ++i) {
    ASSERT_TRUE(counter.Note("10.0.0." + std::to_string(i), "refused", start));
  }
  EXPECT_FALSE(counter.Note("10.1.0.1", "refused", start)) << "no room to tell it apart";
  EXPECT_FALSE(counter.Note("10.1.0.2", "refused", start + 1s));
  const std::vector<std::string> due = counter.Due(start + 10s, 10s);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0], "2 more lines about other partners, too many at once to tell apart");
  EXPECT_TRUE(counter.Note("10.1.0.1", "refused", start + 11s)) << "room again";
}

// What the accepting side logs for a connection it gave up before any conversation, with the
// partner's address: each row is what a raw client does once it has connected.
TEST_F(TcpipTest, TheAcceptingSideLogsWhyItRefusedAConnection) {
  ConfigOverride fast("timeout handshake 1\n");
  const struct {
    const char* what;
    bool tls;           // the raw client completes a handshake as RAW
    const char* bytes;  // then sends these (null: nothing)
    bool close;         // and closes at once rather than wait for the provider
    const char* cause;
  } kRows[] = {
      {"silent after the handshake", true, nullptr, false,
       "no attach within 1 s (timeout handshake)"},
      {"closes after the handshake, as a client pinning another certificate does", true, nullptr,
       true,
       "the partner closed the connection before its attach, right after the TLS handshake: "
       "does its pin or ca statement for LU B accept the certificate this LU presents?"},
      {"speaks no TLS", false, "GET / HTTP/1.0\r\n\r\n", false, "TLS failed: "},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.what);
    RawEnd raw;
    ASSERT_TRUE(raw.ConnectToLocal());
    const std::string address = LocalAddress(raw);
    if (row.tls) {
      ASSERT_TRUE(raw.StartTls(Identity::kRaw, false));
    }
    if (row.bytes != nullptr) {
      ASSERT_TRUE(raw.Write(row.bytes, std::strlen(row.bytes)));
    }
    if (row.close) {
      raw.Close();
    } else {
      raw.ReadToEnd();  // until the provider gives up and closes its end
    }
    // The line is written by the connection's own thread; waited for, within the watchdog.
    std::vector<std::string> lines;
    for (int tries = 0; tries < 200 && lines.empty(); ++tries) {
      lines = zeptest::LinesWith(ReadFile(TheHarness().LogPath()),
                                 {"refused connection from " + address + ": ", row.cause});
      if (lines.empty()) std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(lines.size(), 1u) << ReadFile(TheHarness().LogPath());
    EXPECT_TRUE(zeptest::ProviderLineStamped(lines[0])) << lines[0];
  }
}

// A client that keeps failing the same way (here: no TLS) adds one line, not one per
// connection; the rest are counted for the line that sums them.
TEST_F(TcpipTest, APartnerRefusedAgainAndAgainAddsOneLineNotOnePerConnection) {
  constexpr char kNotTls[] = "not TLS\r\n\r\n";
  const std::size_t before = ReadFile(TheHarness().LogPath()).size();
  for (int i = 0; i < 20; ++i) {
    RawEnd raw;
    ASSERT_TRUE(raw.ConnectToLocal());
    ASSERT_TRUE(raw.Write(kNotTls, sizeof kNotTls - 1));
    raw.ReadToEnd();  // the provider has logged, or counted, once it closes its end
  }
  const std::string log = ReadFile(TheHarness().LogPath()).substr(before);
  const std::vector<std::string> lines =
      zeptest::LinesWith(log, {"refused connection from 127.0.0.1", "TLS failed: "});
  ASSERT_EQ(lines.size(), 1u) << log;
  EXPECT_TRUE(zeptest::ProviderLineStamped(lines[0])) << lines[0];
}

}  // namespace
}  // namespace tcptest
