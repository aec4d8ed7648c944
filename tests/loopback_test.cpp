// The loopback CPI-C provider, driven through its exported calls: both ends of each conversation
// live in this process, on threads of their own where a call blocks, over TCP on the loopback
// address. The configuration is written to a fresh temporary folder; the accepting LU listens on
// a port the system picks and publishes it there.
//
// Every test runs under a watchdog: a provider that never answers ends the program with a
// message instead of hanging the run.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cpiclb.h"
#include "lb_config.h"
#include "lb_seam.h"
#include "lb_secret.h"
#include "lb_wire.h"
#include "loopback_fixture.h"

namespace {

using zeptest::Hex;
using zeptest::MakeTempFolder;
using zeptest::ReadFile;
using zeptest::Watchdog;
using ConvId = std::array<unsigned char, CCI_CONVERSATION_ID_LENGTH>;

// The wait on a raw socket, 10 s, is well below the limit of a whole test, 60 s. A partner that
// never connects therefore fails its own check before the watchdog ends the program.
constexpr auto kTestLimit = std::chrono::seconds(60);
constexpr int kRawWaitMs = 10000;

constexpr char kLocalLu[] = "B";
constexpr char kTestTp[] = "LBTEST";
constexpr char kSideTp[] = "ZEPPING";
constexpr char kSecureTp[] = "ZEPSEC";
// Left out of the names that LoopbackTest::SetUp registers, so an attach for it finds no program.
constexpr char kUnnamedTp[] = "NOBODY";
// Distinctive enough that finding one in a trace cannot be a coincidence.
constexpr char kAlicePassword[] = "Qx7-alicePw";
// Right for bob and wrong for alice, which lets one row show that a valid password does not serve
// another user.
constexpr char kBobPassword[] = "Rv9_bobPw";
constexpr char kWrongPassword[] = "Tz4+wrongPw";

// The calls take writable unsigned pointers. Only a named string binds here, not a temporary, so
// the pointer stays good until that string changes or goes out of scope.
unsigned char* Bytes(std::string& text) {
  return reinterpret_cast<unsigned char*>(text.data());
}

// Bytes that differ from record to record and from position to position, so that a record
// delivered out of order, shifted or cut shows.
std::string Pattern(std::size_t length, unsigned seed) {
  std::string text(length, '\0');
  for (std::size_t i = 0; i < length; ++i) {
    // With seed 1, position 0 gives 7919 & 0xFF = 0xEF and position 1 gives 8050 & 0xFF = 0x72.
    // The i >> 8 term breaks the period of 256: position 256 gives 0xF0, where without it the byte
    // would be 0xEF again and a shift by 256 would go unseen. As 7919 is odd, seeds less than 256
    // apart differ in every byte.
    text[i] = static_cast<char>((i * 131 + seed * 7919 + (i >> 8)) & 0xFF);
  }
  return text;
}

// --------------------------------------------------------------------------------------------
// The process-wide set-up: a temporary folder with the configuration, the trace file, a port on
// which nothing listens and a raw TCP listener that plays a misbehaving partner.
// --------------------------------------------------------------------------------------------

int ListenOnLoopback(uint16_t* port) {
  // The port stays 0 in the address, so the system picks a free one, and getsockname reads back
  // which. The caller owns the descriptor that comes back. On failure the result is -1, the socket
  // is closed again and *port is not written. SOCK_CLOEXEC keeps the socket out of the commands
  // that the digest tests start.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

// Set up once before the first test and torn down after the last, so all tests share one
// configuration, one trace file and one raw listener. A test that changes the environment
// variables set here has to put them back.
class Harness : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = MakeTempFolder("loopback_test");
    ASSERT_FALSE(dir_.empty()) << std::strerror(errno);
    // The configuration says "rundir run", and a relative folder is taken from where the
    // configuration file lies, so this is the folder in which the listening LU publishes its
    // address.
    ASSERT_EQ(mkdir((dir_ + "/run").c_str(), 0700), 0);

    // A port that was free a moment ago and has nobody listening now.
    uint16_t closedPort = 0;
    // Binding and closing again yields a port number that was just free. It goes into the
    // configuration as LU CLOSED, where a connection attempt should be refused at once.
    const int probe = ListenOnLoopback(&closedPort);
    ASSERT_GE(probe, 0);
    close(probe);
    raw_ = ListenOnLoopback(&rawPort_);
    ASSERT_GE(raw_, 0);

    // The lowest iteration count MakeDigest accepts, which keeps each password check in the tests
    // quick. The configuration holds only the digests; the tests pass the passwords themselves to
    // xcscsp.
    cpiclb::PasswordDigest alice, bob;
    ASSERT_TRUE(cpiclb::MakeDigest(kAlicePassword, std::strlen(kAlicePassword),
                                   cpiclb::kMinIterations, &alice));
    ASSERT_TRUE(
        cpiclb::MakeDigest(kBobPassword, std::strlen(kBobPassword), cpiclb::kMinIterations, &bob));
    // B is the only LU that the provider itself serves here, on port 0, so the real port is known
    // only from the file it publishes. CLOSED and RAW have fixed ports because nothing publishes
    // an address for them.
    std::ofstream config(ConfigPath());
    config << "# loopback_test\n"
           << "lu B 127.0.0.1:0\n"
           << "lu A\n"  // never listens, so never publishes an address
           << "lu CLOSED 127.0.0.1:" << closedPort << "\n"
           << "lu RAW 127.0.0.1:" << rawPort_ << "\n"
           << "local B\n"
           << "rundir run\n"
           << "sidest PINGB B #INTER " << kSideTp << "\n"
           << "sidest NOWHERE A #INTER " << kSideTp << "\n"
           << "secure " << kSecureTp << "\n"
           << "user alice " << cpiclb::FormatDigest(alice) << "\n"
           << "user bob " << cpiclb::FormatDigest(bob) << "\n";
    // Closed before the check, because buffered text may reach the disk only now; a failed write
    // then shows in good().
    config.close();
    ASSERT_TRUE(config.good());
    setenv(cpiclb::kConfigVariable, ConfigPath().c_str(), 1);
    setenv("CPICLB_TRACE", TracePath().c_str(), 1);
    // A value inherited from the caller's shell would take precedence over the "local B"
    // statement, and the allocating side would run under another LU name.
    unsetenv(cpiclb::kLocalLuVariable);
  }

  void TearDown() override {
    if (raw_ >= 0) close(raw_);
    std::error_code ignored;
    // A folder that cannot be removed is left behind without failing the run, as the error code is
    // ignored.
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string ConfigPath() const { return dir_ + "/cpiclb.conf"; }
  std::string TracePath() const { return dir_ + "/trace.log"; }
  std::string Dir() const { return dir_; }
  int RawListener() const { return raw_; }

 private:
  std::string dir_;
  int raw_ = -1;
  uint16_t rawPort_ = 0;
};

// Registered while globals are initialised, before the tests are run. GoogleTest owns the object
// and deletes it, so this pointer is for use inside tests only. Its paths are empty until SetUp
// has run.
Harness* const kHarness = static_cast<Harness*>(::testing::AddGlobalTestEnvironment(new Harness));

// --------------------------------------------------------------------------------------------
// The calls, one line each.
// --------------------------------------------------------------------------------------------

using TextVerb = void(CM_ENTRY*)(unsigned char*, unsigned char*, CM_INT32*, CM_INT32*);

// cminit reads a fixed field of eight bytes, so the name is padded with blanks: "PINGB" becomes
// "PINGB   " and "" becomes eight blanks, which means no side information. As in the helpers
// below, the code starts at -1, so a call that stores nothing cannot pass for CM_OK.
CM_INT32 Init(ConvId* id, std::string symDest) {
  symDest.resize(8, ' ');
  CM_INT32 rc = -1;
  cminit(id->data(), Bytes(symDest), &rc);
  return rc;
}

// Serves the setters that share one signature: identifier, text, length, return code. The text is
// taken by value because the calls want a writable buffer, and its length goes along separately,
// so no NUL is needed and an empty text is passed as length 0.
CM_INT32 SetText(TextVerb verb, ConvId& id, std::string text) {
  CM_INT32 length = static_cast<CM_INT32>(text.size());
  CM_INT32 rc = -1;
  verb(id.data(), Bytes(text), &length, &rc);
  return rc;
}

CM_INT32 SetSecurity(ConvId& id, CM_INT32 type) {
  CM_INT32 rc = -1;
  xcscst(id.data(), &type, &rc);
  return rc;
}

// Returns only once the partner has given its verdict. A test that plays the partner itself must
// therefore call this on another thread.
CM_INT32 Allocate(ConvId& id) {
  CM_INT32 rc = -1;
  cmallc(id.data(), &rc);
  return rc;
}

// Takes no conversation identifier: the name is registered for the program, and attaches for it
// are then accepted.
CM_INT32 NameLocalTp(std::string name) {
  CM_INT32 length = static_cast<CM_INT32>(name.size());
  CM_INT32 rc = -1;
  cmsltp(Bytes(name), &length, &rc);
  return rc;
}

// Blocks while no conversation is waiting. It takes whichever one has arrived, so a conversation
// that one test leaves unaccepted would turn up in the next.
CM_INT32 Accept(ConvId* id) {
  CM_INT32 rc = -1;
  cmaccp(id->data(), &rc);
  return rc;
}

// CM_OK does not mean that the partner has the record: it may still be in the send buffer, where
// an abend discards it. A flush, a receive or a deallocation with flush moves it on. An empty
// string is sent as a record of length 0.
CM_INT32 Send(ConvId& id, std::string data) {
  CM_INT32 length = static_cast<CM_INT32>(data.size());
  CM_INT32 rts = -1;
  CM_INT32 rc = -1;
  cmsend(id.data(), Bytes(data), &length, &rts, &rc);
  return rc;
}

CM_INT32 Flush(ConvId& id) {
  CM_INT32 rc = -1;
  cmflus(id.data(), &rc);
  return rc;
}

// The fields start at values no successful call is expected to leave, so an output the provider
// forgets to store shows up in the comparison.
struct Received {
  CM_INT32 rc = -1;
  CM_INT32 dataReceived = -1;
  CM_INT32 status = -1;
  std::string data;
  bool overrun = false;  // bytes written beyond the requested length
};

// The buffer has 32 extra bytes, and all of it is filled with 0xA5. For a request of 4 it holds 36
// bytes, and bytes 4 to 35 must still be 0xA5 afterwards. The extra bytes also give a request of 0
// a real buffer to point to.
Received Receive(ConvId& id, CM_INT32 requested) {
  constexpr std::size_t kGuard = 32;
  constexpr unsigned char kFill = 0xA5;
  std::vector<unsigned char> buffer(static_cast<std::size_t>(requested) + kGuard, kFill);
  Received out;
  CM_INT32 length = -1;
  CM_INT32 rts = -1;
  cmrcv(id.data(), buffer.data(), &requested, &out.dataReceived, &length, &out.status, &rts,
        &out.rc);
  // Data is copied only when the length lies within the request. Any other length except 0 counts
  // as an overrun, and that includes the initial -1: RunSide therefore also requires the provider
  // to store a length when the receive ends with an error code.
  if (length > 0 && length <= requested) {
    out.data.assign(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(length));
  } else if (length != 0) {
    out.overrun = true;
  }
  for (std::size_t i = static_cast<std::size_t>(requested); i < buffer.size(); ++i) {
    if (buffer[i] != kFill) out.overrun = true;
  }
  return out;
}

CM_INT32 SetDeallocateType(ConvId& id, CM_INT32 type) {
  CM_INT32 rc = -1;
  cmsdt(id.data(), &type, &rc);
  return rc;
}

// cmsdt then cmdeal, as a release makes them; cmdeal's code.
CM_INT32 Deallocate(ConvId& id, CM_INT32 type) {
  // For conversations on which setting the type must work. Where a refusal is expected, the tests
  // call cmdeal directly, since this check would fail first.
  EXPECT_EQ(SetDeallocateType(id, type), CM_OK);
  CM_INT32 rc = -1;
  cmdeal(id.data(), &rc);
  return rc;
}

// The name comes back in a blank-filled field with a separate length, and only that many bytes are
// returned. An error code or a length outside the field gives an empty string, so a caller should
// look at *rc as well.
std::string PartnerName(ConvId& id, CM_INT32* rc) {
  unsigned char name[CCI_PARTNER_NAME_LENGTH + 1];
  std::memset(name, ' ', CCI_PARTNER_NAME_LENGTH);
  name[CCI_PARTNER_NAME_LENGTH] = '\0';
  CM_INT32 length = -1;
  cmepln(id.data(), name, &length, rc);
  if (*rc != CM_OK || length < 0 || length > CCI_PARTNER_NAME_LENGTH) return {};
  return std::string(reinterpret_cast<const char*>(name), static_cast<std::size_t>(length));
}

// Initialize with an explicit partner: eight blanks, then the partner LU and TP name.
CM_INT32 InitExplicit(ConvId* id, const std::string& partner, const std::string& tp) {
  // Stops at the first call that fails and returns its code. An empty tp leaves the TP name unset.
  // The partner is only stored here; whether it is configured shows at the allocation.
  if (CM_INT32 rc = Init(id, ""); rc != CM_OK) return rc;
  if (CM_INT32 rc = SetText(cmspln, *id, partner); rc != CM_OK) return rc;
  if (!tp.empty()) return SetText(cmstpn, *id, tp);
  return CM_OK;
}

class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without this an allocation to these names ends with CM_TPN_NOT_RECOGNIZED. SetUp runs before
    // every test in the same process, so naming a TP again must also return CM_OK.
    for (const char* tp : {kTestTp, kSideTp, kSecureTp}) ASSERT_EQ(NameLocalTp(tp), CM_OK) << tp;
  }

  // An allocated conversation: `a` in Send state, `b` the accepted end in Receive state.
  void OpenPair(ConvId* a, ConvId* b, const char* tp = kTestTp) {
    // Both calls can run on one thread, because the allocation gets its verdict before anybody
    // accepts. A failed ASSERT leaves only this helper, so a caller that depends on the pair has
    // to check HasFatalFailure, as StateRules does.
    ASSERT_EQ(InitExplicit(a, kLocalLu, tp), CM_OK);
    ASSERT_EQ(Allocate(*a), CM_OK);
    ASSERT_EQ(Accept(b), CM_OK);
  }

  // Built with the fixture and so before SetUp, and destroyed after TearDown: each test gets a
  // limit of its own that also covers both of these.
  Watchdog watchdog_{kTestLimit, "loopback_test: a test did not finish"};
};

// --------------------------------------------------------------------------------------------
// The state rules: a script per case, the steps of each side run in order on that side's own
// thread. The sides meet only through the conversation and at the sync steps.
// --------------------------------------------------------------------------------------------

enum class Op { kSend, kFlush, kReceive, kDeallocate, kAllocate, kSetTp, kSync };

// One call with its arguments and everything it must return. Which fields count depends on op;
// RunSide ignores the others, so the builders below fill in just what their call needs.
struct Step {
  char side;  // 'A' allocating, 'B' accepting; both for kSync
  Op op;
  CM_INT32 arg = 0;  // receive: requested length; deallocate: type
  std::string data;  // send: the record; receive: the bytes expected
  CM_INT32 rc = CM_OK;
  CM_INT32 dataReceived = CM_NO_DATA_RECEIVED;
  CM_INT32 status = CM_NO_STATUS_RECEIVED;
};

// The receive fields keep their defaults, as RunSide does not look at them for a send.
Step Snd(char side, std::string data, CM_INT32 rc = CM_OK) {
  return {side, Op::kSend, 0, std::move(data), rc};
}
Step Fls(char side, CM_INT32 rc = CM_OK) {
  return {side, Op::kFlush, 0, {}, rc};
}
// The expected data is compared in full, and its size stands for the expected length. A request of
// 0 is a receive for status only.
Step Rcv(char side, CM_INT32 requested, CM_INT32 rc, CM_INT32 dataReceived, std::string data,
         CM_INT32 status) {
  return {side, Op::kReceive, requested, std::move(data), rc, dataReceived, status};
}
// A receive that gets nothing but its return code.
Step RcvEnd(char side, CM_INT32 rc) {
  // Asks for 100 bytes, so that data handed over by mistake along with the return code has room to
  // appear and fails the comparison.
  return Rcv(side, 100, rc, CM_NO_DATA_RECEIVED, {}, 0);
}
Step Deal(char side, CM_INT32 type, CM_INT32 rc = CM_OK) {
  return {side, Op::kDeallocate, type, {}, rc};
}
Step Allc(char side, CM_INT32 rc) {
  return {side, Op::kAllocate, 0, {}, rc};
}
Step Stpn(char side, CM_INT32 rc) {
  return {side, Op::kSetTp, 0, {}, rc};
}
// The side is a filler: RunSide handles a sync before it looks at the side, so both threads stop
// here.
Step Sync() {
  return {'*', Op::kSync, 0, {}, CM_OK};
}

constexpr CM_INT32 kFlush = CM_DEALLOCATE_FLUSH;
constexpr CM_INT32 kAbend = CM_DEALLOCATE_ABEND;
constexpr CM_INT32 kComplete = CM_COMPLETE_DATA_RECEIVED;
constexpr CM_INT32 kIncomplete = CM_INCOMPLETE_DATA_RECEIVED;
constexpr CM_INT32 kNoData = CM_NO_DATA_RECEIVED;
constexpr CM_INT32 kTurn = CM_SEND_RECEIVED;
constexpr CM_INT32 kNoStatus = CM_NO_STATUS_RECEIVED;

// The steps of both sides stand in one list, in the order that reads best. Between two syncs only
// the order within one side is binding.
struct StateCase {
  const char* name;
  std::vector<Step> steps;
};

// Each script starts from an open pair, A sending and B receiving, and has to bring both ends to a
// close so that nothing is left for the next one. A step that depends on what the other side has
// already done needs a sync or a receive that waits for it. In the abend by the receiving side,
// the first sync puts A's flush before the abend, and the second puts the abend before A's
// receive.
std::vector<StateCase> StateCases() {
  // Exactly the longest record allowed. The script sends it whole, then with one byte more; the
  // refused send must leave the conversation usable for the deallocation after it.
  const std::string big = Pattern(cpiclb::kMaxRecordLength, 1);
  return {
      {"a flushed record arrives whole; the deallocation is the next receive's news",
       {Snd('A', "hello"), Fls('A'), Deal('A', kFlush),
        Rcv('B', 100, CM_OK, kComplete, "hello", kNoStatus), RcvEnd('B', CM_DEALLOCATED_NORMAL),
        RcvEnd('B', CM_PROGRAM_STATE_CHECK)}},
      {"a deallocation riding on the last record still comes one receive later",
       {Snd('A', "bye"), Deal('A', kFlush), Rcv('B', 100, CM_OK, kComplete, "bye", kNoStatus),
        RcvEnd('B', CM_DEALLOCATED_NORMAL)}},
      {"the turn rides on the last record before the receive",
       {Snd('A', "ping"), Rcv('B', 100, CM_OK, kComplete, "ping", kTurn), Snd('B', "pong"),
        Rcv('A', 100, CM_OK, kComplete, "pong", kTurn), Deal('A', kFlush),
        RcvEnd('B', CM_DEALLOCATED_NORMAL)}},
      {"after a flushed record the turn comes alone, for a status-only receive",
       {Snd('A', "seg"), Fls('A'), Rcv('B', 100, CM_OK, kComplete, "seg", kNoStatus),
        Rcv('B', 0, CM_OK, kNoData, {}, kTurn), Snd('B', "echo"), Deal('B', kFlush),
        Rcv('A', 100, CM_OK, kComplete, "echo", kNoStatus), RcvEnd('A', CM_DEALLOCATED_NORMAL)}},
      {"a status-only receive leaves a waiting record whole",
       {Snd('A', "seg"), Rcv('B', 0, CM_OK, kIncomplete, {}, kNoStatus),
        Rcv('B', 100, CM_OK, kComplete, "seg", kTurn), Deal('B', kFlush),
        RcvEnd('A', CM_DEALLOCATED_NORMAL)}},
      {"a record longer than the request comes in pieces",
       {Snd('A', "abcdefghij"), Deal('A', kFlush),
        Rcv('B', 4, CM_OK, kIncomplete, "abcd", kNoStatus),
        Rcv('B', 4, CM_OK, kIncomplete, "efgh", kNoStatus),
        Rcv('B', 4, CM_OK, kComplete, "ij", kNoStatus), RcvEnd('B', CM_DEALLOCATED_NORMAL)}},
      {"records of length 0 are records",
       {Snd('A', ""), Snd('A', "x"), Snd('A', ""), Deal('A', kFlush),
        Rcv('B', 10, CM_OK, kComplete, "", kNoStatus),
        Rcv('B', 10, CM_OK, kComplete, "x", kNoStatus),
        Rcv('B', 0, CM_OK, kComplete, "", kNoStatus), RcvEnd('B', CM_DEALLOCATED_NORMAL)}},
      {"an empty record carries the turn to a status-only receive",
       {Snd('A', ""), Rcv('B', 0, CM_OK, kComplete, "", kTurn), Deal('B', kFlush),
        RcvEnd('A', CM_DEALLOCATED_NORMAL)}},
      {"the largest record passes and one byte more is refused",
       {Snd('A', big), Snd('A', big + "x", CM_PROGRAM_PARAMETER_CHECK), Deal('A', kFlush),
        Rcv('B', cpiclb::kMaxRecordLength, CM_OK, kComplete, big, kNoStatus),
        RcvEnd('B', CM_DEALLOCATED_NORMAL)}},
      {"unflushed records beyond the send buffer go out whole and in order",
       {Snd('A', Pattern(30000, 2)), Snd('A', Pattern(30000, 3)), Snd('A', Pattern(30000, 4)),
        Deal('A', kFlush), Rcv('B', 30000, CM_OK, kComplete, Pattern(30000, 2), kNoStatus),
        Rcv('B', 30000, CM_OK, kComplete, Pattern(30000, 3), kNoStatus),
        Rcv('B', 30000, CM_OK, kComplete, Pattern(30000, 4), kNoStatus),
        RcvEnd('B', CM_DEALLOCATED_NORMAL)}},
      {"an abend discards what was not yet sent",
       {Snd('A', "lost"), Deal('A', kAbend), RcvEnd('A', CM_PROGRAM_STATE_CHECK),
        RcvEnd('B', CM_DEALLOCATED_ABEND), RcvEnd('B', CM_PROGRAM_STATE_CHECK)}},
      {"an abend keeps what was flushed before it",
       {Snd('A', "kept"), Fls('A'), Deal('A', kAbend),
        Rcv('B', 100, CM_OK, kComplete, "kept", kNoStatus), RcvEnd('B', CM_DEALLOCATED_ABEND)}},
      {"an abend by the receiving side reaches the sender's receive",
       {Snd('A', "never read"), Fls('A'), Sync(), Deal('B', kAbend), Sync(),
        RcvEnd('A', CM_DEALLOCATED_ABEND), Snd('A', "late", CM_PROGRAM_STATE_CHECK)}},
      {"the receiving side may not send, flush or deallocate with flush",
       {Snd('B', "x", CM_PROGRAM_STATE_CHECK), Fls('B', CM_PROGRAM_STATE_CHECK),
        Deal('B', kFlush, CM_PROGRAM_STATE_CHECK), Snd('A', "ok"), Deal('A', kFlush),
        Rcv('B', 100, CM_OK, kComplete, "ok", kNoStatus), RcvEnd('B', CM_DEALLOCATED_NORMAL)}},
      {"an allocated conversation takes no second allocate and no new TP name",
       {Allc('A', CM_PROGRAM_STATE_CHECK), Stpn('A', CM_PROGRAM_STATE_CHECK),
        Stpn('B', CM_PROGRAM_STATE_CHECK), Deal('A', kFlush), RcvEnd('B', CM_DEALLOCATED_NORMAL)}},
      {"after the send right went over, the former sender is in Receive state",
       {Snd('A', "q"), Rcv('B', 100, CM_OK, kComplete, "q", kTurn), Snd('B', "r"), Fls('B'),
        Rcv('A', 100, CM_OK, kComplete, "r", kNoStatus), Snd('A', "x", CM_PROGRAM_STATE_CHECK),
        Fls('A', CM_PROGRAM_STATE_CHECK), Deal('A', kFlush, CM_PROGRAM_STATE_CHECK), Sync(),
        Deal('B', kFlush), RcvEnd('A', CM_DEALLOCATED_NORMAL)}},
      {"after the end every verb is a state check",
       {Deal('A', kFlush), RcvEnd('B', CM_DEALLOCATED_NORMAL), Sync(),
        Snd('A', "x", CM_PROGRAM_STATE_CHECK), Fls('A', CM_PROGRAM_STATE_CHECK),
        Deal('A', kFlush, CM_PROGRAM_STATE_CHECK), Snd('B', "x", CM_PROGRAM_STATE_CHECK),
        RcvEnd('B', CM_PROGRAM_STATE_CHECK), Deal('B', kAbend, CM_PROGRAM_STATE_CHECK)}},
  };
}

// Both threads walk the whole script and carry out only their own steps, so they reach every sync
// the same number of times. The checks are EXPECT, not ASSERT: a side that returned early would
// leave the other one waiting at the barrier.
void RunSide(char side, const StateCase& script, ConvId& id, std::barrier<>& meet) {
  int index = 0;
  for (const Step& step : script.steps) {
    // Counts every step, those of the other side and the syncs too, so the number in a message is
    // the position in the script, starting at 1.
    ++index;
    if (step.op == Op::kSync) {
      meet.arrive_and_wait();
      continue;
    }
    if (step.side != side) continue;
    const std::string where =
        std::string(script.name) + ", step " + std::to_string(index) + " (" + side + ")";
    switch (step.op) {
      case Op::kSend:
        EXPECT_EQ(Send(id, step.data), step.rc) << where;
        break;
      case Op::kFlush:
        EXPECT_EQ(Flush(id), step.rc) << where;
        break;
      case Op::kReceive: {
        const Received got = Receive(id, step.arg);
        EXPECT_EQ(got.rc, step.rc) << where;
        EXPECT_EQ(got.dataReceived, step.dataReceived) << where;
        EXPECT_EQ(got.status, step.status) << where;
        // Size and content are checked apart. The content goes through a plain comparison, so a
        // mismatch in a large record reports the step instead of printing thousands of bytes.
        EXPECT_EQ(got.data.size(), step.data.size()) << where;
        EXPECT_TRUE(got.data == step.data) << where << ": the bytes differ";
        EXPECT_FALSE(got.overrun) << where;
        break;
      }
      case Op::kDeallocate: {
        // Not the Deallocate helper, because that one expects cmsdt to succeed, and some scripts
        // deallocate a conversation that has already ended. Only cmdeal's code counts; it
        // overwrites the one from cmsdt.
        CM_INT32 type = step.arg;
        CM_INT32 rc = -1;
        cmsdt(id.data(), &type, &rc);
        cmdeal(id.data(), &rc);
        EXPECT_EQ(rc, step.rc) << where;
        break;
      }
      case Op::kAllocate:
        EXPECT_EQ(Allocate(id), step.rc) << where;
        break;
      case Op::kSetTp:
        // A name that is valid in itself, so that a refusal can only come from the state of the
        // conversation.
        EXPECT_EQ(SetText(cmstpn, id, "OTHER"), step.rc) << where;
        break;
      // Handled before the switch; listed here so that every Op has its case.
      case Op::kSync:
        break;
    }
  }
}

TEST_F(LoopbackTest, StateRules) {
  for (const StateCase& script : StateCases()) {
    SCOPED_TRACE(script.name);
    ConvId a{}, b{};
    OpenPair(&a, &b);
    // The fatal check in OpenPair ends only OpenPair. Without this test the script would run on
    // identifiers that may not be open, and a receive or the barrier might wait until the watchdog
    // strikes.
    if (HasFatalFailure()) return;
    std::barrier<> meet(2);
    std::thread acceptor([&] { RunSide('B', script, b, meet); });
    // Side A runs on the test's own thread and B on the second one, so that either may block in a
    // receive while the other sends. Both must be done before a, b and the barrier go out of
    // scope.
    RunSide('A', script, a, meet);
    acceptor.join();
  }
}

// --------------------------------------------------------------------------------------------
// Identifiers and arguments.
// --------------------------------------------------------------------------------------------

// Every verb that takes an identifier, called with `id`; the codes in call order.
std::vector<CM_INT32> EveryVerb(ConvId id) {
  // Thirteen codes: six from the calls up to cmflus, five from the text setters, then xcscst and
  // cmdeal. The identifier is a copy, so the caller's own stays as it was.
  std::vector<CM_INT32> codes;
  CM_INT32 rc = -1;
  CM_INT32 value = 0;
  CM_INT32 out1 = 0, out2 = 0, out3 = 0, out4 = 0;
  unsigned char buffer[300] = {};
  std::string text = "TEXT";
  CM_INT32 length = 4;
  cmallc(id.data(), &rc);
  codes.push_back(rc);
  cmepln(id.data(), buffer, &out1, &rc);
  codes.push_back(rc);
  value = CM_DEALLOCATE_FLUSH;
  cmsdt(id.data(), &value, &rc);
  codes.push_back(rc);
  cmrcv(id.data(), buffer, &length, &out1, &out2, &out3, &out4, &rc);
  codes.push_back(rc);
  cmsend(id.data(), Bytes(text), &length, &out1, &rc);
  codes.push_back(rc);
  cmflus(id.data(), &rc);
  codes.push_back(rc);
  for (TextVerb verb :
       {TextVerb{cmstpn}, TextVerb{cmspln}, TextVerb{cmsmn}, TextVerb{xcscsu}, TextVerb{xcscsp}}) {
    // Set again for each setter, since the calls get the length through a pointer.
    length = 4;
    verb(id.data(), Bytes(text), &length, &rc);
    codes.push_back(rc);
  }
  value = XC_SECURITY_NONE;
  xcscst(id.data(), &value, &rc);
  codes.push_back(rc);
  // Last, because on a live identifier it would end the conversation and change what the other
  // verbs return.
  cmdeal(id.data(), &rc);
  codes.push_back(rc);
  return codes;
}

TEST_F(LoopbackTest, AnIdentifierNeverIssuedIsAParameterCheckAndAnEndedOneAStateCheck) {
  // One entry for each call that EveryVerb makes. The vectors are compared with their sizes, so a
  // verb added there needs a higher count here.
  const std::vector<CM_INT32> parameterCheck(13, CM_PROGRAM_PARAMETER_CHECK);
  const std::vector<CM_INT32> stateCheck(13, CM_PROGRAM_STATE_CHECK);
  EXPECT_EQ(EveryVerb(ConvId{}), parameterCheck) << "all zero";
  ConvId stray;
  stray.fill(0xFF);
  EXPECT_EQ(EveryVerb(stray), parameterCheck) << "all 0xFF, the module's 'none given'";

  ConvId a{}, b{};
  OpenPair(&a, &b);
  ConvId unissued = a;
  // One changed bit gives an identifier that looks like an issued one. The deallocation of a,
  // which must still succeed below, shows that none of the thirteen calls reached the real
  // conversation.
  unissued[7] ^= 0x40;  // an identifier of the same form, but not one this provider gave out
  EXPECT_EQ(EveryVerb(unissued), parameterCheck);
  EXPECT_EQ(Deallocate(a, CM_DEALLOCATE_FLUSH), CM_OK);
  EXPECT_EQ(Receive(b, 10).rc, CM_DEALLOCATED_NORMAL);
  // Ended identifiers are still told apart from unknown ones: both ends now give a state check
  // where the changed identifier gave a parameter check.
  EXPECT_EQ(EveryVerb(a), stateCheck);
  EXPECT_EQ(EveryVerb(b), stateCheck);
}

TEST_F(LoopbackTest, SettersCheckTheirArgumentsAndTheState) {
  ConvId id{};
  ASSERT_EQ(Init(&id, ""), CM_OK);
  // The rows sit on either side of each limit: 17 characters for a partner LU, 64 for a TP name, 8
  // for a mode name and 255 for a password. The partner row with "B" and 263 blanks is 264 bytes
  // long and still passes, so trailing blanks do not count towards the 17. All rows use the same
  // conversation, which a refused value must leave usable.
  const struct {
    TextVerb verb;
    std::string text;
    CM_INT32 rc;
  } kRows[] = {
      {cmspln, std::string(17, 'L'), CM_OK},
      {cmspln, std::string(18, 'L'), CM_PROGRAM_PARAMETER_CHECK},
      {cmspln, "", CM_PROGRAM_PARAMETER_CHECK},
      {cmspln, "B" + std::string(263, ' '), CM_OK},  // a blank-padded field
      {cmstpn, std::string(64, 'T'), CM_OK},
      {cmstpn, std::string(65, 'T'), CM_PROGRAM_PARAMETER_CHECK},
      {cmstpn, "TP\nNAME", CM_PROGRAM_PARAMETER_CHECK},
      {cmsmn, "#INTER", CM_OK},
      {cmsmn, std::string(9, 'M'), CM_PROGRAM_PARAMETER_CHECK},
      {xcscsu, "", CM_PROGRAM_PARAMETER_CHECK},
      {xcscsu, "alice", CM_OK},
      {xcscsp, std::string(255, 'p'), CM_OK},
      {xcscsp, std::string(256, 'p'), CM_PROGRAM_PARAMETER_CHECK},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.text.substr(0, 20) + " (" + std::to_string(row.text.size()) + ")");
    EXPECT_EQ(SetText(row.verb, id, row.text), row.rc);
  }
  EXPECT_EQ(SetSecurity(id, XC_SECURITY_PROGRAM), CM_OK);
  EXPECT_EQ(SetSecurity(id, 1), CM_PROGRAM_PARAMETER_CHECK) << "same as the LU's: not offered";
  EXPECT_EQ(SetDeallocateType(id, 2), CM_PROGRAM_PARAMETER_CHECK) << "confirm is not offered";
  // Nothing moves before the allocation.
  EXPECT_EQ(Send(id, "early"), CM_PROGRAM_STATE_CHECK);
  // The conversation is still in its initial state, so a flush, like the send before it and the
  // receive after it, is refused for its state although the identifier is valid.
  EXPECT_EQ(Flush(id), CM_PROGRAM_STATE_CHECK);
  EXPECT_EQ(Receive(id, 10).rc, CM_PROGRAM_STATE_CHECK);
  CM_INT32 rc = -1;
  cmdeal(id.data(), &rc);
  EXPECT_EQ(rc, CM_OK) << "a conversation never allocated just ends";
  EXPECT_EQ(SetText(cmstpn, id, kTestTp), CM_PROGRAM_STATE_CHECK);
}

// --------------------------------------------------------------------------------------------
// Allocation, side information and conversation security.
// --------------------------------------------------------------------------------------------

struct AllocationCase {
  // A null pointer or a security of -1 means that the call is not made at all, which differs from
  // making it with an empty or neutral value: kNone does call xcscst. If initRc is not CM_OK the
  // row ends there, and its allocateRc is never read.
  const char* name;
  const char* symDest;   // "" for eight blanks
  const char* partner;   // explicit partner LU; null to leave it to side information
  const char* tp;        // null: no cmstpn
  CM_INT32 security;     // -1: no xcscst
  const char* user;      // null: no xcscsu
  const char* password;  // null: no xcscsp
  CM_INT32 initRc;
  CM_INT32 allocateRc;
  const char* partnerSeen;  // what cmepln gives after a successful allocation
};

constexpr CM_INT32 kNone = XC_SECURITY_NONE;
constexpr CM_INT32 kProgram = XC_SECURITY_PROGRAM;

// The rows run from naming the partner, over partners that cannot be reached, to security. A wrong
// password, another user's password, an unknown user and a missing password all end in the same
// CM_SECURITY_NOT_VALID, so the allocating side cannot tell which it was. Security that is offered
// is checked even where the TP does not demand it.
constexpr AllocationCase kAllocationCases[] = {
    {"explicit partner", "", "B", kTestTp, kNone, nullptr, nullptr, CM_OK, CM_OK, "B"},
    {"partner names ignore case", "", "b", kTestTp, -1, nullptr, nullptr, CM_OK, CM_OK, "B"},
    {"side information", "PINGB", nullptr, nullptr, -1, nullptr, nullptr, CM_OK, CM_OK, "B"},
    {"side information, blank padded", "pingb   ", nullptr, nullptr, -1, nullptr, nullptr, CM_OK,
     CM_OK, "B"},
    {"unknown symbolic destination", "NOSUCH", nullptr, nullptr, -1, nullptr, nullptr,
     CM_PROGRAM_PARAMETER_CHECK, 0, nullptr},
    {"partner LU not configured", "", "NOSUCH", kTestTp, -1, nullptr, nullptr, CM_OK,
     CM_PARAMETER_ERROR, nullptr},
    {"no TP name", "", "B", nullptr, -1, nullptr, nullptr, CM_OK, CM_PARAMETER_ERROR, nullptr},
    {"no partner LU", "", nullptr, kTestTp, -1, nullptr, nullptr, CM_OK, CM_PARAMETER_ERROR,
     nullptr},
    {"partner never published an address", "", "A", kTestTp, -1, nullptr, nullptr, CM_OK,
     CM_ALLOCATE_FAILURE_RETRY, nullptr},
    {"side information to a partner not there", "NOWHERE", nullptr, nullptr, -1, nullptr, nullptr,
     CM_OK, CM_ALLOCATE_FAILURE_RETRY, nullptr},
    {"nobody listens on the partner's port", "", "CLOSED", kTestTp, -1, nullptr, nullptr, CM_OK,
     CM_ALLOCATE_FAILURE_RETRY, nullptr},
    {"no program named the TP", "", "B", kUnnamedTp, -1, nullptr, nullptr, CM_OK,
     CM_TPN_NOT_RECOGNIZED, nullptr},
    {"secure TP without security", "", "B", kSecureTp, kNone, nullptr, nullptr, CM_OK,
     CM_SECURITY_NOT_VALID, nullptr},
    {"secure TP, right password", "", "B", kSecureTp, kProgram, "alice", kAlicePassword, CM_OK,
     CM_OK, "B"},
    {"secure TP, wrong password", "", "B", kSecureTp, kProgram, "alice", kWrongPassword, CM_OK,
     CM_SECURITY_NOT_VALID, nullptr},
    {"secure TP, another user's password", "", "B", kSecureTp, kProgram, "alice", kBobPassword,
     CM_OK, CM_SECURITY_NOT_VALID, nullptr},
    {"secure TP, unknown user", "", "B", kSecureTp, kProgram, "mallory", kAlicePassword, CM_OK,
     CM_SECURITY_NOT_VALID, nullptr},
    {"secure TP, no password", "", "B", kSecureTp, kProgram, "alice", nullptr, CM_OK,
     CM_SECURITY_NOT_VALID, nullptr},
    {"user ids compare exactly", "", "B", kSecureTp, kProgram, "Alice", kAlicePassword, CM_OK,
     CM_SECURITY_NOT_VALID, nullptr},
    {"security offered to an open TP is still checked", "", "B", kTestTp, kProgram, "bob",
     kWrongPassword, CM_OK, CM_SECURITY_NOT_VALID, nullptr},
    {"security offered to an open TP, right password", "", "B", kTestTp, kProgram, "bob",
     kBobPassword, CM_OK, CM_OK, "B"},
    {"side information with security", "PINGB", nullptr, nullptr, kProgram, "bob", kBobPassword,
     CM_OK, CM_OK, "B"},
};

TEST_F(LoopbackTest, AllocationOutcomes) {
  for (const AllocationCase& row : kAllocationCases) {
    SCOPED_TRACE(row.name);
    ConvId a{};
    // Init pads the name, so the row with "pingb   " arrives as the same eight bytes as "pingb"
    // would, and lower case must still find PINGB.
    ASSERT_EQ(Init(&a, row.symDest), row.initRc);
    if (row.initRc != CM_OK) continue;
    if (row.partner != nullptr) {
      ASSERT_EQ(SetText(cmspln, a, row.partner), CM_OK);
    }
    if (row.tp != nullptr) {
      ASSERT_EQ(SetText(cmstpn, a, row.tp), CM_OK);
    }
    // Zero and above means that the row sets a type; only -1 leaves the provider's default in
    // place.
    if (row.security >= 0) {
      ASSERT_EQ(SetSecurity(a, row.security), CM_OK);
    }
    if (row.user != nullptr) {
      ASSERT_EQ(SetText(xcscsu, a, row.user), CM_OK);
    }
    if (row.password != nullptr) {
      ASSERT_EQ(SetText(xcscsp, a, row.password), CM_OK);
    }
    const CM_INT32 allocated = Allocate(a);
    EXPECT_EQ(allocated, row.allocateRc);
    if (allocated != CM_OK) {
      CM_INT32 rc = -1;
      // Called directly, without a type first, because the conversation is expected to be gone. A
      // row with the wrong failure code also comes through here; it was already reported by the
      // check above.
      cmdeal(a.data(), &rc);
      EXPECT_EQ(rc, CM_PROGRAM_STATE_CHECK) << "a failed allocation ends the conversation";
      continue;
    }
    if (row.allocateRc != CM_OK) {
      // Allocated where it should not have been: take the conversation out of the way of the
      // rows that follow.
      ConvId stray{};
      // Without this, the waiting conversation would be handed to the next row that accepts, and
      // that row would fail for a reason that is not its own.
      ASSERT_EQ(Accept(&stray), CM_OK);
      EXPECT_EQ(Deallocate(a, CM_DEALLOCATE_ABEND), CM_OK);
      EXPECT_EQ(Deallocate(stray, CM_DEALLOCATE_ABEND), CM_OK);
      continue;
    }
    CM_INT32 rc = -1;
    EXPECT_EQ(PartnerName(a, &rc), row.partnerSeen);
    EXPECT_EQ(rc, CM_OK);
    ConvId b{};
    ASSERT_EQ(Accept(&b), CM_OK);
    EXPECT_EQ(PartnerName(b, &rc), kLocalLu) << "the accepting side sees the allocating LU";
    // The row's own name is the record, so reading it back from b proves that the accepted
    // conversation is the one this row allocated.
    EXPECT_EQ(Send(a, row.name), CM_OK);
    EXPECT_EQ(Deallocate(a, CM_DEALLOCATE_FLUSH), CM_OK);
    EXPECT_EQ(Receive(b, 100).data, row.name);
    EXPECT_EQ(Receive(b, 100).rc, CM_DEALLOCATED_NORMAL);
  }
}

TEST_F(LoopbackTest, NoPasswordReachesTheTrace) {
  // The same allocations as above, with every password, then the trace is read whole.
  for (const char* password : {kAlicePassword, kWrongPassword}) {
    ConvId a{};
    ASSERT_EQ(InitExplicit(&a, kLocalLu, kSecureTp), CM_OK);
    ASSERT_EQ(SetSecurity(a, kProgram), CM_OK);
    ASSERT_EQ(SetText(xcscsu, a, "alice"), CM_OK);
    ASSERT_EQ(SetText(xcscsp, a, password), CM_OK);
    const CM_INT32 rc = Allocate(a);
    // Compares addresses, not text. This works because the loop's list holds these very arrays.
    EXPECT_EQ(rc, password == kWrongPassword ? CM_SECURITY_NOT_VALID : CM_OK);
    if (rc != CM_OK) continue;
    ConvId b{};
    ASSERT_EQ(Accept(&b), CM_OK);
    EXPECT_EQ(Deallocate(a, CM_DEALLOCATE_ABEND), CM_OK);
    EXPECT_EQ(Receive(b, 10).rc, CM_DEALLOCATED_ABEND);
  }
  const std::string trace = ReadFile(kHarness->TracePath());
  // This check and the next guard the last one: a trace that is empty, or that lacks the password
  // call, would hold no password either and prove nothing.
  EXPECT_NE(trace.find("user alice"), std::string::npos)
      << "the trace is on, and the attaches are in it:\n"
      << trace;
  EXPECT_NE(trace.find("xcscsp"), std::string::npos) << "the password call itself is traced";
  // The trace file is shared by the whole run, so the search also covers what earlier tests in
  // this process wrote. That is why bob's password is on the list, although the loop above never
  // offers it.
  for (const char* password : {kAlicePassword, kWrongPassword, kBobPassword}) {
    EXPECT_EQ(trace.find(password), std::string::npos) << password;
  }
}

TEST_F(LoopbackTest, ASystemFailureIsProductSpecificWithErrno) {
  const std::string good = kHarness->ConfigPath();
  const std::string broken = kHarness->Dir() + "/broken.conf";
  // The stream is a temporary, so the file is closed and complete at the end of this statement,
  // before the provider reads it. Its second statement is one the parser does not know.
  std::ofstream(broken) << "lu B\nfrobnicate\n";
  const struct {
    const char* what;
    const char* path;  // null: the variable unset
    int error;
  } kRows[] = {
      {"no configuration named", nullptr, ENOENT},
      {"configuration missing", "/nonexistent/cpiclb.conf", ENOENT},
      {"configuration that does not parse", broken.c_str(), EINVAL},
  };
  // Each row begins with a new Init, and each gets the code for its own state of the variable, so
  // the provider looks at the configuration again on every call.
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.what);
    if (row.path == nullptr) {
      unsetenv(cpiclb::kConfigVariable);
    } else {
      setenv(cpiclb::kConfigVariable, row.path, 1);
    }
    ConvId id{};
    // Cleared first, so that the value checked below must come from this call and not from an
    // earlier one.
    errno = 0;
    EXPECT_EQ(Init(&id, ""), CM_PRODUCT_SPECIFIC_ERROR);
    EXPECT_EQ(errno, row.error);
  }
  // A conversation begun while the file was good meets the broken one at its allocation.
  setenv(cpiclb::kConfigVariable, good.c_str(), 1);
  ConvId id{};
  ASSERT_EQ(InitExplicit(&id, kLocalLu, kTestTp), CM_OK);
  // Switched between Init and Allocate: the allocation reads the configuration afresh and does not
  // rely on what was valid when the conversation began.
  setenv(cpiclb::kConfigVariable, broken.c_str(), 1);
  errno = 0;
  EXPECT_EQ(Allocate(id), CM_PRODUCT_SPECIFIC_ERROR);
  EXPECT_EQ(errno, EINVAL);
  // The variable belongs to the whole process, so the good path has to be back before the next
  // test runs.
  setenv(cpiclb::kConfigVariable, good.c_str(), 1);
  CM_INT32 rc = -1;
  // Succeeds here, unlike after an allocation that was refused: a system failure leaves the
  // conversation as it was, and the program still has to end it.
  cmdeal(id.data(), &rc);
  EXPECT_EQ(rc, CM_OK);
}

// --------------------------------------------------------------------------------------------
// Accepting.
// --------------------------------------------------------------------------------------------

TEST_F(LoopbackTest, AcceptBlocksUntilAConversationArrivesAndReturnsOk) {
  // Atomic because it is read while the acceptor may still be running. The identifier and the code
  // are plain, as they are read only after the join.
  std::atomic<bool> returned{false};
  ConvId b{};
  CM_INT32 acceptRc = -1;
  std::thread acceptor([&] {
    acceptRc = Accept(&b);
    returned = true;
  });
  // The pause gives a wrong early return time to show. It cannot fail on a slow machine, since a
  // correct accept stays blocked however long it takes.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(returned.load()) << "cmaccp returned with nothing to accept";
  ConvId a{};
  ASSERT_EQ(InitExplicit(&a, kLocalLu, kTestTp), CM_OK);
  ASSERT_EQ(Allocate(a), CM_OK);
  acceptor.join();
  ASSERT_EQ(acceptRc, CM_OK);
  EXPECT_EQ(Send(b, "x"), CM_PROGRAM_STATE_CHECK) << "the accepting side starts receiving";

  // Nothing is ever left for cmwait to complete; it says so and leaves the codes alone.
  ConvId waited{};
  // Starts at 0 and must still be 0 afterwards, which shows that the refused call wrote only its
  // own return code.
  CM_INT32 conversationRc = 0;
  CM_INT32 rc = -1;
  cmwait(waited.data(), &conversationRc, &rc);
  EXPECT_EQ(rc, CM_PROGRAM_STATE_CHECK);
  EXPECT_EQ(conversationRc, 0);

  EXPECT_EQ(Deallocate(a, CM_DEALLOCATE_FLUSH), CM_OK);
  EXPECT_EQ(Receive(b, 10).rc, CM_DEALLOCATED_NORMAL);
}

TEST_F(LoopbackTest, ConversationsRunAtOnceOnSeveralThreads) {
  constexpr int kConversations = 8;
  constexpr int kRounds = 12;
  // The accepting side: one thread per conversation, each echoing records until the end.
  std::vector<std::thread> responders;
  std::atomic<int> served{0};
  for (int i = 0; i < kConversations; ++i) {
    responders.emplace_back([&] {
      ConvId b{};
      // A failed accept is not reported here; the count of served conversations then falls short
      // of eight at the end.
      if (Accept(&b) != CM_OK) return;
      for (;;) {
        const Received got = Receive(b, cpiclb::kMaxRecordLength);
        if (got.rc == CM_DEALLOCATED_NORMAL) break;
        // The client goes straight from sending to receiving, so each record must bring the turn
        // with it. Without CM_SEND_RECEIVED this side may not send its echo.
        if (got.rc != CM_OK || got.status != CM_SEND_RECEIVED || Send(b, got.data) != CM_OK) {
          ADD_FAILURE() << "responder: rc " << got.rc << ", status " << got.status;
          Deallocate(b, CM_DEALLOCATE_ABEND);
          return;
        }
      }
      ++served;
    });
  }
  std::vector<std::thread> clients;
  // Which responder gets which client is left open. It does not matter, as a responder only
  // returns what it received, and the client checks the content.
  for (int i = 0; i < kConversations; ++i) {
    clients.emplace_back([i] {
      ConvId a{};
      ASSERT_EQ(InitExplicit(&a, kLocalLu, kTestTp), CM_OK);
      ASSERT_EQ(Allocate(a), CM_OK);
      for (int round = 0; round < kRounds; ++round) {
        // Lengths spread from 0 up to at most 32767. Conversation 0 starts with an empty record;
        // conversation 7 in round 11 gets (28693 + 30041) % 32768 = 25966 bytes. The seeds differ
        // for every pair of conversation and round, so an echo meant for another thread or round
        // would not match.
        const std::string record =
            Pattern((static_cast<std::size_t>(i) * 4099 + round * 2731) % 32768,
                    static_cast<unsigned>(i * 100 + round));
        ASSERT_EQ(Send(a, record), CM_OK);
        const Received echo = Receive(a, cpiclb::kMaxRecordLength);
        ASSERT_EQ(echo.rc, CM_OK);
        ASSERT_EQ(echo.status, CM_SEND_RECEIVED);
        ASSERT_TRUE(echo.data == record) << "conversation " << i << ", round " << round;
      }
      EXPECT_EQ(Deallocate(a, CM_DEALLOCATE_FLUSH), CM_OK);
    });
  }
  // The clients come first, because a responder leaves its loop normally only when its client has
  // deallocated.
  for (std::thread& client : clients) client.join();
  for (std::thread& responder : responders) responder.join();
  // Every responder that reached the normal end counts once. Read after all joins, so the number
  // is final.
  EXPECT_EQ(served.load(), kConversations);
}

// --------------------------------------------------------------------------------------------
// A partner that breaks the rules: the raw listener answers the attach itself.
// --------------------------------------------------------------------------------------------

int AcceptRaw(int listener) {
  // The bounded poll comes before the accept, so a provider that never connects gives -1 after 10
  // s and not a blocked test. Any other result of poll except one ready descriptor also gives -1.
  // The caller closes the descriptor that comes back.
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, kRawWaitMs) != 1) return -1;
  return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// Reads as the partner would: first the header of fixed length, then as many bytes as the header
// announces. A time-out, a closed connection, a frame of another type or a payload that does not
// decode gives false. Nothing beyond the attach is read, so the connection stays in step for what
// follows.
bool ReadRawAttach(int fd, cpiclb::Attach* attach) {
  unsigned char header[cpiclb::kFrameHeaderLength];
  int error = 0;
  cpiclb::FrameHeader decoded{};
  if (cpiclb::SeamRecvAll(fd, header, sizeof header, kRawWaitMs, &error) !=
          cpiclb::RecvResult::kOk ||
      !cpiclb::DecodeHeader(header, &decoded) || decoded.type != cpiclb::FrameType::kAttach) {
    return false;
  }
  std::vector<unsigned char> payload(decoded.length);
  return cpiclb::SeamRecvAll(fd, payload.data(), payload.size(), kRawWaitMs, &error) ==
             cpiclb::RecvResult::kOk &&
         cpiclb::DecodeAttach(payload.data(), payload.size(), attach);
}

// The frame is its header and a verdict of four bytes. MSG_NOSIGNAL turns a connection closed at
// the other end into a failed send; otherwise the signal would end the whole test program.
bool Reply(int fd, CM_INT32 verdict) {
  unsigned char reply[cpiclb::kFrameHeaderLength + 4];
  cpiclb::EncodeReply(verdict, reply);
  return send(fd, reply, sizeof reply, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof reply);
}

TEST_F(LoopbackTest, TheAttachCarriesTheUserAndTheVerdictComesBack) {
  ConvId a{};
  CM_INT32 allocateRc = -1;
  // The TP name was never registered in this process. The raw listener gives the verdict itself,
  // so it does not matter here.
  ASSERT_EQ(InitExplicit(&a, "RAW", "ANYTP"), CM_OK);
  ASSERT_EQ(SetText(cmsmn, a, "#INTER"), CM_OK);
  ASSERT_EQ(SetSecurity(a, kProgram), CM_OK);
  ASSERT_EQ(SetText(xcscsu, a, "alice"), CM_OK);
  ASSERT_EQ(SetText(xcscsp, a, kAlicePassword), CM_OK);
  // On a thread of its own, because the allocation blocks until this test has read the attach and
  // replied.
  std::thread allocator([&] { allocateRc = Allocate(a); });
  const int fd = AcceptRaw(kHarness->RawListener());
  ASSERT_GE(fd, 0);
  cpiclb::Attach attach;
  EXPECT_TRUE(ReadRawAttach(fd, &attach));
  // The source is the name from the "local B" statement; no call in this test sets it.
  EXPECT_EQ(attach.sourceLu, kLocalLu);
  EXPECT_EQ(attach.targetLu, "RAW");
  EXPECT_EQ(attach.mode, "#INTER");
  EXPECT_EQ(attach.tpName, "ANYTP");
  EXPECT_EQ(attach.securityType, kProgram);
  EXPECT_EQ(attach.userId, "alice");
  // The password travels as counted bytes without a NUL, so the string is built from pointer and
  // size.
  EXPECT_EQ(
      std::string(reinterpret_cast<const char*>(attach.password.data()), attach.password.size()),
      kAlicePassword);
  // A refusal that the provider has no reason of its own to give here, so finding it in allocateRc
  // proves that the partner's code was passed through unchanged.
  EXPECT_TRUE(Reply(fd, CM_TP_NOT_AVAILABLE_RETRY));
  allocator.join();
  close(fd);
  EXPECT_EQ(allocateRc, CM_TP_NOT_AVAILABLE_RETRY) << "the partner's verdict is the result";
}

// What the raw partner does once it has accepted the attach, and what each verb then meets.
enum class Breakage { kClose, kGarbage, kAbendFrame };

TEST_F(LoopbackTest, ABrokenConnectionIsAResourceFailure) {
  // The last row differs from the others on purpose: an abend frame is an orderly message from the
  // partner and gives CM_DEALLOCATED_ABEND, where a lost connection or unreadable bytes give a
  // resource failure.
  const struct {
    const char* what;
    Breakage breakage;
    bool receive;  // the allocating side's next verb: receive, else send and flush
    CM_INT32 rc;
  } kRows[] = {
      {"closed, then receive", Breakage::kClose, true, CM_RESOURCE_FAILURE_NO_RETRY},
      {"closed, then send", Breakage::kClose, false, CM_RESOURCE_FAILURE_NO_RETRY},
      {"a frame of no protocol, then receive", Breakage::kGarbage, true,
       CM_RESOURCE_FAILURE_NO_RETRY},
      {"an abend frame, then send", Breakage::kAbendFrame, false, CM_DEALLOCATED_ABEND},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.what);
    ConvId a{};
    CM_INT32 allocateRc = -1;
    ASSERT_EQ(InitExplicit(&a, "RAW", "ANYTP"), CM_OK);
    std::thread allocator([&] { allocateRc = Allocate(a); });
    const int fd = AcceptRaw(kHarness->RawListener());
    ASSERT_GE(fd, 0);
    cpiclb::Attach attach;
    EXPECT_TRUE(ReadRawAttach(fd, &attach));
    EXPECT_TRUE(Reply(fd, CM_OK));
    allocator.join();
    ASSERT_EQ(allocateRc, CM_OK);
    switch (row.breakage) {
      case Breakage::kClose:
        // Nothing is sent; the close below, which every row reaches, is the whole breakage.
        break;
      case Breakage::kGarbage: {
        const char junk[] = "not a frame at all";
        EXPECT_EQ(send(fd, junk, sizeof junk, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof junk));
        break;
      }
      case Breakage::kAbendFrame: {
        unsigned char frame[cpiclb::kFrameHeaderLength];
        // A header alone: the abend frame carries no payload, so its length is 0.
        cpiclb::EncodeHeader(cpiclb::FrameType::kAbend, 0, 0, frame);
        EXPECT_EQ(send(fd, frame, sizeof frame, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof frame));
        break;
      }
    }
    // Bytes already sent still arrive ahead of the end of the connection, so the provider meets
    // the junk or the abend frame first.
    close(fd);
    if (row.receive) {
      EXPECT_EQ(Receive(a, 100).rc, row.rc);
    } else {
      // A sender learns of the end only once the news has arrived; try until it has.
      CM_INT32 rc = CM_OK;
      // The first writes after the partner has closed can still succeed, since TCP reports the
      // loss only later. Each round needs the flush, because a send alone may stay in the buffer.
      // With 500 rounds of 10 ms the loop gives up after about 5 s and then fails with CM_OK.
      for (int attempt = 0; attempt < 500 && rc == CM_OK; ++attempt) {
        rc = Send(a, "x");
        if (rc == CM_OK) rc = Flush(a);
        if (rc == CM_OK) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_EQ(rc, row.rc);
    }
    EXPECT_EQ(Receive(a, 100).rc, CM_PROGRAM_STATE_CHECK) << "the conversation has ended";
  }
}

// --------------------------------------------------------------------------------------------
// The library as the module loads it.
// --------------------------------------------------------------------------------------------

TEST(LoopbackLibraryTest, ExportsTheEighteenCallsUnderANameThatFitsASlot) {
  // Twelve characters, thirteen with the NUL. A longer name would stop the build at the assertion
  // below, before anybody tried to configure it.
  constexpr char kFile[] = "libcpiclb.so";
  static_assert(sizeof kFile <= CCI_PROVIDER_LIBRARY_LENGTH, "the name and its NUL fit a slot");
  // Given without a folder, as a slot would name it, so the system's library search path has to
  // lead to it.
  void* library = dlopen(kFile, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  // The same eighteen names for which the loader keeps a procedure variable. RTLD_NOW has already
  // resolved what the library itself needs, so here only its exports are in question.
  for (const char* name : {"WinCPICStartup", "cminit", "cmallc", "cmepln", "cmsltp", "cmaccp",
                           "cmwait", "cmsdt", "cmdeal", "cmrcv", "cmsend", "cmflus", "cmstpn",
                           "cmspln", "cmsmn", "xcscsp", "xcscst", "xcscsu"}) {
    EXPECT_NE(dlsym(library, name), nullptr) << name;
  }
  WCPICDATA data{};
  // Returns 0 for success and reports the version through the structure, which starts out as zero
  // so that the 1 must have been stored by the call.
  EXPECT_EQ(WinCPICStartup(1, &data), 0);
  EXPECT_EQ(data.wVersion, 1);
  dlclose(library);
}

// --------------------------------------------------------------------------------------------
// The configuration file.
// --------------------------------------------------------------------------------------------

TEST(LoopbackConfigTest, AWellFormedFileParses) {
  // Mixes both kinds of line end, a comment, an empty line, leading blanks and runs of blanks,
  // none of which may change the result.
  const std::string text =
      "# two LUs\r\n"
      "\n"
      "   lu NET.A   127.0.0.1:7001\r\n"
      "lu b [::1]:0\n"
      "lu C\n"
      "local net.a\n"
      "rundir state\n"
      "sidest S1 b #INTER PINGTP\n"
      "secure PINGTP\n"
      "user alice pbkdf2-sha256:1000:00112233445566778899aabbccddeeff:"
      "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n";
  cpiclb::Config config;
  std::string error;
  ASSERT_TRUE(cpiclb::ParseConfig(text, "/etc/cpiclb", &config, &error)) << error;
  ASSERT_EQ(config.lus.size(), 3u);
  EXPECT_EQ(config.lus[0].host, "127.0.0.1");
  EXPECT_EQ(config.lus[0].port, 7001);
  EXPECT_EQ(config.lus[1].host, "::1");
  EXPECT_EQ(config.lus[2].host, "127.0.0.1") << "the loopback address unless one is named";
  EXPECT_EQ(config.lus[2].port, 0);
  // A relative folder is joined to the folder passed to ParseConfig, not to the current one, so
  // every process that reads the file finds the same place.
  EXPECT_EQ(config.rundir, "/etc/cpiclb/state");
  // The file takes the LU name as the configuration spells it, while the lookups below also find
  // an LU or a side entry written in the other case.
  EXPECT_EQ(config.AddressFile(config.lus[1]), "/etc/cpiclb/state/b.addr");
  ASSERT_NE(config.FindLu("B"), nullptr);
  ASSERT_NE(config.FindSide("s1"), nullptr);
  EXPECT_EQ(config.FindSide("S1")->mode, "#INTER");
  EXPECT_TRUE(config.IsSecure("PINGTP"));
  EXPECT_FALSE(config.IsSecure("pingtp")) << "TP names compare exactly";
  ASSERT_NE(config.FindUser("alice"), nullptr);
  EXPECT_EQ(config.FindUser("alice")->digest.iterations, 1000u);
  // The last of the sixteen salt bytes, the "ff" just before the colon: it shows that the hex text
  // was decoded to its end.
  EXPECT_EQ(config.FindUser("alice")->digest.salt[15], 0xFF);
  // Cleared first, so that the "local" statement decides. It is cleared again at the end, because
  // the variable would otherwise change the local LU for later tests in this process.
  unsetenv(cpiclb::kLocalLuVariable);
  EXPECT_EQ(config.LocalLuName(), "net.a");
  setenv(cpiclb::kLocalLuVariable, "C", 1);
  EXPECT_EQ(config.LocalLuName(), "C") << "the environment picks another LU of the same file";
  unsetenv(cpiclb::kLocalLuVariable);
}

TEST(LoopbackConfigTest, MistakesAreRefusedWithTheirLine) {
  // A well-formed pair of salt and digest, 16 and 32 bytes in hex. The rows that use it go wrong
  // in just one other place, so it is that place which is refused.
  const std::string digest =
      "00112233445566778899aabbccddeeff:"
      "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  const struct {
    std::string text;
    const char* expected;  // a part of the message
  } kRows[] = {
      {"lu\n", "line 1"},
      {"lu B 127.0.0.1\n", "bad address"},
      {"lu B 127.0.0.1:65536\n", "bad address"},
      {"lu B :7000\n", "bad address"},
      {"lu B [::1]7000\n", "bad address"},
      {"lu B 127.0.0.1:1 extra\n", "lu takes"},
      {"lu B\n\nlu b\n", "line 3: LU defined twice"},
      {"lu " + std::string(18, 'L') + "\n", "bad LU name"},
      {"lu B\nlocal\n", "line 2"},
      {"lu B\nlocal Z\n", "local names an LU"},
      {"rundir\n", "rundir takes"},
      {"sidest S1 B #INTER\n", "sidest takes"},
      {"sidest TOOLONGNM B #INTER TP\n", "bad symbolic destination"},
      {"sidest S1 B #INTER TP\nsidest s1 B #INTER TP\n", "line 2: symbolic destination defined"},
      {"sidest S1 B MODENAMEX TP\n", "bad mode name"},
      {"sidest S1 B #INTER " + std::string(65, 'T') + "\n", "bad TP name"},
      {"secure\n", "secure takes"},
      {"user alice\n", "user takes"},
      {"user alice hunter2\n", "bad digest"},
      {"user alice pbkdf2-sha256:999:" + digest + "\n", "bad digest"},
      {"user alice pbkdf2-sha256:10000001:" + digest + "\n", "bad digest"},
      {"user alice pbkdf2-sha1:1000:" + digest + "\n", "bad digest"},
      {"user alice pbkdf2-sha256:1000:" + digest + "0\n", "bad digest"},
      {"user alice pbkdf2-sha256:1000:" + digest.substr(2) + "\n", "bad digest"},
      {"user alice pbkdf2-sha256:1000:" + digest + "\nuser alice pbkdf2-sha256:1000:" + digest +
           "\n",
       "line 2: user defined twice"},
      {"frobnicate x\n", "unknown statement 'frobnicate'"},
      {"LU B\n", "unknown statement"},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.text);
    cpiclb::Config config;
    std::string error;
    EXPECT_FALSE(cpiclb::ParseConfig(row.text, "/tmp", &config, &error));
    EXPECT_NE(error.find(row.expected), std::string::npos) << error;
    // Somebody may write a plain password where the digest belongs. The message must not repeat
    // it, since error texts tend to end up in logs. Checked for every row, though only one
    // contains the word.
    EXPECT_EQ(error.find("hunter2"), std::string::npos) << "a digest field is never echoed";
  }
}

// --------------------------------------------------------------------------------------------
// Password digests and the user-table command.
// --------------------------------------------------------------------------------------------

TEST(LoopbackDigestTest, ADigestRoundTripsAndOnlyItsPasswordMatches) {
  cpiclb::PasswordDigest first, second;
  // The same password twice: only a fresh salt for each digest can make the two results differ.
  ASSERT_TRUE(cpiclb::MakeDigest("secret", 6, cpiclb::kMinIterations, &first));
  ASSERT_TRUE(cpiclb::MakeDigest("secret", 6, cpiclb::kMinIterations, &second));
  EXPECT_NE(Hex(first.salt, sizeof first.salt), Hex(second.salt, sizeof second.salt))
      << "every digest has a salt of its own";
  EXPECT_NE(Hex(first.digest, sizeof first.digest), Hex(second.digest, sizeof second.digest));

  const std::string line = cpiclb::FormatDigest(first);
  EXPECT_EQ(line.find("secret"), std::string::npos);
  cpiclb::PasswordDigest parsed;
  // Written, parsed and written again, the text must be identical, so no field is lost or changed
  // on its way through the configuration file.
  ASSERT_TRUE(cpiclb::ParseDigest(line, &parsed)) << line;
  EXPECT_EQ(cpiclb::FormatDigest(parsed), line);
  EXPECT_TRUE(cpiclb::VerifyPassword("secret", 6, parsed));
  // Empty, one character short, one too long, wrong in case, and wrong only in the last letter: a
  // comparison that stopped early or ignored the length would accept one of them.
  for (const char* wrong : {"", "secre", "secret ", "Secret", "secreu"}) {
    EXPECT_FALSE(cpiclb::VerifyPassword(wrong, std::strlen(wrong), parsed)) << wrong;
  }
  EXPECT_FALSE(cpiclb::MakeDigest("secret", 6, cpiclb::kMinIterations - 1, &parsed))
      << "too few iterations are never written";
}

// Runs zeplbpass with `input` on its standard input; its standard output and exit code.
std::string RunUserTableCommand(const std::string& arguments, const std::string& input,
                                int* exitCode) {
  // The input goes through a file, because popen opens only one direction, and that is used for
  // the output. The file lies in the run's temporary folder and is removed after each command.
  const std::string inputPath = kHarness->Dir() + "/zeplbpass.in";
  std::ofstream(inputPath, std::ios::binary) << input;
  // The shell splits the arguments, so a row can quote a user id that contains a blank. Messages
  // on standard error are dropped, and only standard output is returned.
  const std::string command =
      std::string(ZEPLBPASS_PATH) + " " + arguments + " <" + inputPath + " 2>/dev/null";
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string output;
  char chunk[512];
  std::size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
  // pclose waits for the command, so the input file may be removed afterwards. A command ended by
  // a signal gives -1. If the command could not be started, the function has already returned and
  // *exitCode keeps its old value.
  const int status = pclose(pipe);
  *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::remove(inputPath.c_str());
  return output;
}

TEST(LoopbackDigestTest, TheUserTableCommandPrintsALineTheProviderAccepts) {
  int exitCode = -1;
  // The blank belongs to the password and the line end does not: nine characters are left, which
  // is the length verified below.
  const std::string output = RunUserTableCommand("-i 1000 carol", "pa55 word\r\n", &exitCode);
  ASSERT_EQ(exitCode, 0);
  EXPECT_EQ(output.find("pa55"), std::string::npos);
  cpiclb::Config config;
  std::string error;
  // The output is parsed as a configuration by itself, which proves that the line can be copied
  // into the file just as it is printed.
  ASSERT_TRUE(cpiclb::ParseConfig(output, "/tmp", &config, &error)) << error << ": " << output;
  ASSERT_NE(config.FindUser("carol"), nullptr) << output;
  const cpiclb::PasswordDigest& digest = config.FindUser("carol")->digest;
  EXPECT_EQ(digest.iterations, 1000u);
  EXPECT_TRUE(cpiclb::VerifyPassword("pa55 word", 9, digest)) << "the line end is not part of it";
  EXPECT_FALSE(cpiclb::VerifyPassword("pa55", 4, digest));

  // Exit code 1 stands for a password that cannot be used, 2 for wrong arguments. In every case
  // standard output must stay empty, so that a caller who appends it to the configuration adds
  // nothing.
  const struct {
    const char* arguments;
    const char* input;
    int exitCode;
  } kRows[] = {
      {"carol", "", 1},                // no password
      {"carol", "\n", 1},              // an empty one
      {"", "secret\n", 2},             // no user id
      {"carol dave", "secret\n", 2},   // two
      {"-i 10 carol", "secret\n", 2},  // too few iterations
      {"-i many carol", "secret\n", 2},
      {"'car ol'", "secret\n", 2},  // a blank in the user id
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.arguments);
    EXPECT_EQ(RunUserTableCommand(row.arguments, row.input, &exitCode), "");
    EXPECT_EQ(exitCode, row.exitCode);
  }
  // One character more than the 255 that xcscsp accepts; a digest of it could never be matched by
  // an allocation.
  EXPECT_EQ(RunUserTableCommand("carol", std::string(256, 'x') + "\n", &exitCode), "");
  EXPECT_EQ(exitCode, 1) << "longer than any password the provider takes";
}

}  // namespace
