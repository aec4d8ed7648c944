// tcpip_calls.h: what the tests of the TCP/IP provider's calls share: the process-wide
// set-up (a temporary folder with the configuration, TLS keys and certificates for the LUs,
// the trace and log files, a port on which nothing listens and a raw TCP listener that plays a
// partner of the test's own), the verbs one line each, and the fixture that opens a
// conversation between the two ends in this process.
//
// This process is LU B; its conversations to B arrive at its own listener. Every test runs
// under a watchdog: a provider that never answers ends the program with a message instead of
// hanging the run.
#ifndef ZEP_TESTS_TCPIP_CALLS_H
#define ZEP_TESTS_TCPIP_CALLS_H

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The module's header first: the provider's takes the names they share from it.
#include "zepcc62a.h"

#include "cpictcp.h"
#include "support/text.h"
#include "tcp_link.h"
#include "tcp_tls.h"
#include "tcp_wire.h"
#include "tcpip_fixture.h"

namespace tcptest {

using ConvId = std::array<unsigned char, CCI_CONVERSATION_ID_LENGTH>;
using TextVerb = void(CM_ENTRY*)(unsigned char*, unsigned char*, CM_INT32*, CM_INT32*);
// A call with one integer argument (a set or extract call, or one with the request-to-send
// indicator), and one with none.
using ValueVerb = void(CM_ENTRY*)(unsigned char*, CM_INT32*, CM_INT32*);
using PlainVerb = void(CM_ENTRY*)(unsigned char*, CM_INT32*);

inline constexpr auto kTestLimit = std::chrono::seconds(60);
// How long the raw partner waits for the provider: a bound on a hang, generous enough for a
// slow password line checked under a sanitizer on a loaded machine.
inline constexpr int kRawWaitMs = 30000;

inline constexpr char kLocalLu[] = "B";
inline constexpr char kRawLu[] = "RAW";  // the test's own partner, with a pinned certificate
inline constexpr char kEchoLu[] = "E";   // the echo responder's, in a process of its own
inline constexpr char kTestTp[] = "TCPTEST";
inline constexpr char kSideTp[] = "ZEPPING";
inline constexpr char kSecureTp[] = "ZEPSEC";
inline constexpr char kUnnamedTp[] = "NOBODY";
// Distinctive enough that finding one in a trace or on the wire cannot be a coincidence.
inline constexpr char kAlicePassword[] = "Qx7-alicePw";
inline constexpr char kBobPassword[] = "Rv9_bobPw";
inline constexpr char kWrongPassword[] = "Tz4+wrongPw";

inline constexpr CM_INT32 kNone = XC_SECURITY_NONE;
inline constexpr CM_INT32 kProgram = XC_SECURITY_PROGRAM;

// The identities the raw partner can present.
enum class Identity { kRaw, kImpostor, kLocal };

class Harness : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;

  std::string ConfigPath() const { return dir_ + "/cpictcp.conf"; }
  std::string TracePath() const { return dir_ + "/trace.log"; }
  std::string LogPath() const { return dir_ + "/provider.log"; }
  std::string RunDir() const { return dir_ + "/run"; }
  std::string Dir() const { return dir_; }
  int RawListener() const { return raw_; }
  uint16_t RawPort() const { return raw_port_; }
  // A TLS context for the raw partner, as the LU (or an impostor of it) would have one.
  const cpictcp::TlsContextPtr& Context(Identity identity) const;
  // The configuration as the harness wrote it.
  const std::string& BaseConfig() const { return config_; }
  // Writes the base configuration and the extra lines, as the next verb reads it.
  void WriteConfig(const std::string& extra) const;

 private:
  std::string dir_;
  int raw_ = -1;
  uint16_t raw_port_ = 0;
  std::string config_;
  cpictcp::TlsContextPtr raw_context_, impostor_context_, local_context_;
};

Harness& TheHarness();

// The configuration with extra lines for as long as it lives; the base one again afterwards.
class ConfigOverride {
 public:
  explicit ConfigOverride(const std::string& extra) { TheHarness().WriteConfig(extra); }
  ~ConfigOverride() { TheHarness().WriteConfig(""); }
};

unsigned char* Bytes(std::string& text);
// Bytes that differ from record to record and from position to position, so that a record
// delivered out of order, shifted or cut shows.
using zeptest::Pattern;

CM_INT32 Init(ConvId* id, std::string sym_dest);
CM_INT32 SetText(TextVerb verb, ConvId& id, std::string text);
CM_INT32 SetSecurity(ConvId& id, CM_INT32 type);
CM_INT32 Allocate(ConvId& id);
CM_INT32 NameLocalTp(std::string name);
CM_INT32 Accept(ConvId* id);
CM_INT32 Send(ConvId& id, std::string data);
CM_INT32 Flush(ConvId& id);

struct Received {
  CM_INT32 rc = -1;
  CM_INT32 data_received = -1;
  CM_INT32 status = -1;
  CM_INT32 request_to_send = -1;
  std::string data;
  bool overrun = false;  // bytes written beyond the requested length
};
Received Receive(ConvId& id, CM_INT32 requested);
CM_INT32 SetDeallocateType(ConvId& id, CM_INT32 type);
// cmsdt then cmdeal, as a release makes them; cmdeal's code.
CM_INT32 Deallocate(ConvId& id, CM_INT32 type);
std::string PartnerName(ConvId& id, CM_INT32* rc);
// A set call's code.
CM_INT32 SetValue(ValueVerb verb, ConvId& id, CM_INT32 value);
// An extract call's value, or -1 when its code is not CM_OK.
CM_INT32 Extracted(ValueVerb verb, ConvId& id);
CM_INT32 Simple(PlainVerb verb, ConvId& id);
// A call that reports the request-to-send indicator: its code, and the indicator in *rts.
CM_INT32 WithIndicator(ValueVerb verb, ConvId& id, CM_INT32* rts = nullptr);
// Initialize with an explicit partner: eight blanks, then the partner LU and TP name.
CM_INT32 InitExplicit(ConvId* id, const std::string& partner, const std::string& tp);
// An allocation to partner for tp with user and password (null: no security).
CM_INT32 AllocateWithPassword(ConvId* id, const std::string& partner, const std::string& tp,
                              const char* user, const char* password);

class TcpipTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // An allocated conversation: `a` in Send state, `b` the accepted end in Receive state.
  void OpenPair(ConvId* a, ConvId* b, const char* tp = kTestTp);

  zeptest::Watchdog watchdog_{kTestLimit, "tcpip_test: a test did not finish"};
};

// The test's own end of a raw connection: a TCP socket with TLS when asked for, speaking the
// provider's frames by hand.
class RawEnd {
 public:
  RawEnd() = default;
  ~RawEnd();
  RawEnd(const RawEnd&) = delete;
  RawEnd& operator=(const RawEnd&) = delete;

  // Takes the next connection on the raw listener (false when none comes in time).
  bool AcceptOn(int listener);
  // Connects to B's listener at the address it published.
  bool ConnectToLocal();
  // The TLS handshake as the given identity; false when it failed.
  bool StartTls(Identity identity, bool server);
  bool StartTls(const cpictcp::TlsContextPtr& context, bool server);
  bool Write(const void* data, std::size_t length);
  // Exactly length bytes, false on end of stream or after kRawWaitMs.
  bool Read(void* data, std::size_t length, int wait_ms = kRawWaitMs);
  // Everything until the partner closes (at most kRawWaitMs).
  std::string ReadToEnd();
  bool ReadAttach(cpictcp::Attach* attach);
  bool SendAttach(const cpictcp::Attach& attach);
  // Fills in the attach of the test's own partner: RAW to B's test TP, no security.
  static void OwnAttach(cpictcp::Attach* attach);
  // Connects to B's listener, proves RAW over TLS, attaches with OwnAttach and takes the
  // conversation with cmaccp into *accepted; what failed otherwise.
  ::testing::AssertionResult AttachToLocal(ConvId* accepted);
  bool Reply(CM_INT32 verdict);
  // The verdict the provider answered an attach with; -1 when none came within wait_ms.
  CM_INT32 ReadReply(int wait_ms = kRawWaitMs);
  void Close();
  int fd() const { return link_ != nullptr ? static_cast<int>(link_->socket()) : -1; }

 private:
  std::unique_ptr<cpictcp::Link> link_;
};

}  // namespace tcptest

#endif  // ZEP_TESTS_TCPIP_CALLS_H
