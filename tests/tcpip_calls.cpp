// The shared set-up and calls of the TCP/IP provider's tests.
#include "tcpip_calls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "self_signed.h"
#include "tcp_config.h"
#include "tcp_secret.h"
#include "tcp_wire.h"

namespace tcptest {
namespace {

// Returns a listening descriptor that the caller must close, or -1 with *port left alone. The
// zeroed address asks for port 0, so the kernel picks a free port and getsockname then tells which
// one.
int ListenOnLoopback(uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // Reached when any of the three calls fails, so the descriptor is not leaked.
    close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

// A key and certificate for an LU in the folder; the pin line's value.
std::string MakeIdentity(const std::string& dir, const std::string& name,
                         cpictcp::TlsContextPtr* context) {
  std::string pin, why;
  const std::string key = dir + "/" + name + ".key";
  const std::string cert = dir + "/" + name + ".crt";
  // An EXPECT because a function that returns a value cannot use ASSERT. After a failure the test
  // run goes on with whatever the pin holds.
  EXPECT_TRUE(cpictcp::MakeSelfSigned(name, key, cert, 30, &pin, &why)) << why;
  // A caller that needs just the files and the pin passes null, as is done for the echo LU.
  if (context != nullptr) {
    *context = cpictcp::SeamTlsContext(key, cert, &why);
    EXPECT_NE(*context, nullptr) << why;
  }
  return pin;
}

// Registered while statics are initialised, so that gtest runs its SetUp before the first test.
// gtest owns the object and deletes it; nothing else may.
Harness* const kHarness = static_cast<Harness*>(::testing::AddGlobalTestEnvironment(new Harness));

}  // namespace

Harness& TheHarness() {
  return *kHarness;
}

// The order matters: folders first, then the ports and identities, because the configuration text
// quotes the port numbers and pins, and last the environment variables that lead to the written
// file.
void Harness::SetUp() {
  dir_ = zeptest::MakeTempFolder("tcpip_test");
  ASSERT_FALSE(dir_.empty()) << std::strerror(errno);
  ASSERT_EQ(mkdir(RunDir().c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir_ + "/keys").c_str(), 0700), 0);

  // A port that was free a moment ago and has nobody listening now.
  uint16_t closed_port = 0;
  const int probe = ListenOnLoopback(&closed_port);
  ASSERT_GE(probe, 0);
  close(probe);
  // This listener stays open for the whole run, so a connection to RAW completes in the kernel's
  // queue even before a test calls AcceptOn.
  raw_ = ListenOnLoopback(&raw_port_);
  ASSERT_GE(raw_, 0);

  const std::string keys = dir_ + "/keys";
  const std::string local_pin = MakeIdentity(keys, kLocalLu, &local_context_);
  const std::string raw_pin = MakeIdentity(keys, kRawLu, &raw_context_);
  // The pin is dropped: no line of the configuration carries it, so a partner showing this
  // certificate matches no pin there.
  MakeIdentity(keys, "IMPOSTOR", &impostor_context_);
  const std::string echo_pin = MakeIdentity(keys, kEchoLu, nullptr);

  // A link planted where B publishes its address: the listener must replace the link, never
  // write through it.
  std::ofstream(dir_ + "/victim") << "victim\n";
  ASSERT_EQ(symlink((dir_ + "/victim").c_str(), (RunDir() + "/B.addr").c_str()), 0);

  cpictcp::PasswordDigest alice, bob;
  ASSERT_TRUE(cpictcp::MakeDigest(kAlicePassword, std::strlen(kAlicePassword),
                                  cpictcp::kMinIterations, &alice));
  ASSERT_TRUE(
      cpictcp::MakeDigest(kBobPassword, std::strlen(kBobPassword), cpictcp::kMinIterations, &bob));
  // B asks for port 0, so its real port is known only from the address it publishes in the run
  // folder, which ConnectToLocal reads. STALE has RAW's pin but no address of its own, and M1 to
  // M4 have neither address nor pin.
  std::ostringstream config;
  config << "# tcpip_test\n"
         << "lu B 127.0.0.1:0\n"
         << "lu A\n"  // never listens, so never publishes an address
         << "lu CLOSED 127.0.0.1:" << closed_port << "\n"
         << "lu RAW 127.0.0.1:" << raw_port_ << "\n"
         << "lu E\n"
         << "lu STALE\n"
         << "lu M1\nlu M2\nlu M3\nlu M4\n"
         << "local B\n"
         << "rundir run\n"
         << "log provider.log\n"
         << "key B keys/B.key\ncert B keys/B.crt\npin B sha256:" << local_pin << "\n"
         << "pin RAW sha256:" << raw_pin << "\n"
         << "key E keys/E.key\ncert E keys/E.crt\npin E sha256:" << echo_pin << "\n"
         << "pin STALE sha256:" << raw_pin << "\n"
         << "sidest PINGB B #INTER " << kSideTp << "\n"
         << "sidest NOWHERE A #INTER " << kSideTp << "\n"
         << "secure " << kSecureTp << "\n"
         << "user alice " << cpictcp::FormatDigest(alice) << "\n"
         << "user bob " << cpictcp::FormatDigest(bob) << "\n";
  // Kept as the base text: each WriteConfig starts from it again, so one test's extra lines are
  // replaced by the next write and do not pile up.
  config_ = config.str();
  WriteConfig("");
  setenv(cpictcp::kConfigVariable, ConfigPath().c_str(), 1);
  setenv("CPICTCP_TRACE", TracePath().c_str(), 1);
  // Values inherited from the calling shell would otherwise carry over into the tests.
  unsetenv(cpictcp::kLocalLuVariable);
  unsetenv("CPICTCP_FAIL_THREAD_STARTS");
}

// A listener that was never opened is -1 and is skipped. The error_code overload keeps remove_all
// from throwing on file system errors, so the clean-up cannot fail the run.
void Harness::TearDown() {
  if (raw_ >= 0) close(raw_);
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

// The reference is to a member of the harness and lives as long as it does. The local identity
// leaves the switch and takes the final return.
const cpictcp::TlsContextPtr& Harness::Context(Identity identity) const {
  switch (identity) {
    case Identity::kRaw:
      return raw_context_;
    case Identity::kImpostor:
      return impostor_context_;
    case Identity::kLocal:
      break;
  }
  return local_context_;
}

void Harness::WriteConfig(const std::string& extra) const {
  // Written under another name and renamed, so that the provider never reads half a file, and
  // always as a new file, so that it sees the change.
  const std::string temporary = ConfigPath() + ".new";
  {
    // The inner block closes the file, and so flushes it, before the rename makes it visible under
    // its real name.
    std::ofstream file(temporary);
    file << config_ << extra;
    ASSERT_TRUE(file.good());
  }
  ASSERT_EQ(std::rename(temporary.c_str(), ConfigPath().c_str()), 0);
}

// The calls take non-const bytes, which is why the wrappers below receive their text by value and
// pass a copy of their own. The pointer holds only while the string is unchanged.
unsigned char* Bytes(std::string& text) {
  return reinterpret_cast<unsigned char*>(text.data());
}

// The destination name goes out as exactly 8 characters: "PINGB" gains three blanks, an empty name
// becomes eight blanks, and a longer one is cut. Here and in the wrappers below rc starts at -1,
// so a call that never sets it is not taken for CM_OK.
CM_INT32 Init(ConvId* id, std::string sym_dest) {
  sym_dest.resize(8, ' ');
  CM_INT32 rc = -1;
  cminit(id->data(), Bytes(sym_dest), &rc);
  return rc;
}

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

CM_INT32 Allocate(ConvId& id) {
  CM_INT32 rc = -1;
  cmallc(id.data(), &rc);
  return rc;
}

CM_INT32 NameLocalTp(std::string name) {
  CM_INT32 length = static_cast<CM_INT32>(name.size());
  CM_INT32 rc = -1;
  cmsltp(Bytes(name), &length, &rc);
  return rc;
}

CM_INT32 Accept(ConvId* id) {
  CM_INT32 rc = -1;
  cmaccp(id->data(), &rc);
  return rc;
}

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

// Allocates 32 bytes beyond what it asks for and fills the buffer with a known byte, so that a
// write past the requested length shows up as overrun. A small negative request still gets a
// buffer: -1 wraps round to 31 bytes, and the guard loop then has nothing to look at.
Received Receive(ConvId& id, CM_INT32 requested) {
  constexpr std::size_t kGuard = 32;
  constexpr unsigned char kFill = 0xA5;
  std::vector<unsigned char> buffer(static_cast<std::size_t>(requested) + kGuard, kFill);
  Received out;
  // Starts out impossible: if cmrcv leaves it at -1, or reports more than was requested, overrun
  // is set and no data is copied.
  CM_INT32 length = -1;
  cmrcv(id.data(), buffer.data(), &requested, &out.data_received, &length, &out.status,
        &out.request_to_send, &out.rc);
  if (length > 0 && length <= requested) {
    out.data.assign(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(length));
  } else if (length != 0) {
    out.overrun = true;
  }
  // For a request of 100 this looks at bytes 100 to 131. A stray write of the fill byte itself
  // would go unnoticed.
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

// A failure to set the type is reported as a test failure, but cmdeal is called all the same and
// its code is the one returned.
CM_INT32 Deallocate(ConvId& id, CM_INT32 type) {
  EXPECT_EQ(SetDeallocateType(id, type), CM_OK);
  CM_INT32 rc = -1;
  cmdeal(id.data(), &rc);
  return rc;
}

// Returns an empty name on failure or when the length is out of range, so the caller has to look
// at *rc to tell why. The pointer must not be null, as it is read here.
std::string PartnerName(ConvId& id, CM_INT32* rc) {
  unsigned char name[CCI_PARTNER_NAME_LENGTH + 1];
  std::memset(name, ' ', CCI_PARTNER_NAME_LENGTH);
  name[CCI_PARTNER_NAME_LENGTH] = '\0';
  CM_INT32 length = -1;
  cmepln(id.data(), name, &length, rc);
  if (*rc != CM_OK || length < 0 || length > CCI_PARTNER_NAME_LENGTH) return {};
  return std::string(reinterpret_cast<const char*>(name), static_cast<std::size_t>(length));
}

CM_INT32 SetValue(ValueVerb verb, ConvId& id, CM_INT32 value) {
  CM_INT32 rc = -1;
  verb(id.data(), &value, &rc);
  return rc;
}

// Any failure comes back as -1 and its return code is lost, so use it where a failed extract may
// simply fail the comparison.
CM_INT32 Extracted(ValueVerb verb, ConvId& id) {
  CM_INT32 value = -1, rc = -1;
  verb(id.data(), &value, &rc);
  return rc == CM_OK ? value : -1;
}

CM_INT32 Simple(PlainVerb verb, ConvId& id) {
  CM_INT32 rc = -1;
  verb(id.data(), &rc);
  return rc;
}

// The indicator is handed on even when the call fails, and is -1 if the verb did not set it.
CM_INT32 WithIndicator(ValueVerb verb, ConvId& id, CM_INT32* rts) {
  CM_INT32 indicator = -1, rc = -1;
  verb(id.data(), &indicator, &rc);
  if (rts != nullptr) *rts = indicator;
  return rc;
}

// Starts from a blank destination and names the partner itself. It stops at the first step that
// fails, with the conversation from cminit still in *id for the caller to end. An empty TP name
// skips cmstpn, leaving the name unset.
CM_INT32 InitExplicit(ConvId* id, const std::string& partner, const std::string& tp) {
  if (CM_INT32 rc = Init(id, ""); rc != CM_OK) return rc;
  if (CM_INT32 rc = SetText(cmspln, *id, partner); rc != CM_OK) return rc;
  if (!tp.empty()) return SetText(cmstpn, *id, tp);
  return CM_OK;
}

// Without a user the password is ignored and no security call is made; with one, the password must
// not be null. Type, user id and password all have to be set before cmallc, which sends them off
// with the attach.
CM_INT32 AllocateWithPassword(ConvId* id, const std::string& partner, const std::string& tp,
                              const char* user, const char* password) {
  if (CM_INT32 rc = InitExplicit(id, partner, tp); rc != CM_OK) return rc;
  if (user != nullptr) {
    if (CM_INT32 rc = SetSecurity(*id, kProgram); rc != CM_OK) return rc;
    if (CM_INT32 rc = SetText(xcscsu, *id, user); rc != CM_OK) return rc;
    if (CM_INT32 rc = SetText(xcscsp, *id, password); rc != CM_OK) return rc;
  }
  return Allocate(*id);
}

// Runs before each test in the same process, so it also relies on naming an already named TP
// giving CM_OK.
void TcpipTest::SetUp() {
  for (const char* tp : {kTestTp, kSideTp, kSecureTp}) ASSERT_EQ(NameLocalTp(tp), CM_OK) << tp;
}

// Works on one thread because Allocate returns without waiting for the Accept that follows it. An
// ASSERT leaves only this function, so on failure the ids may be unset.
void TcpipTest::OpenPair(ConvId* a, ConvId* b, const char* tp) {
  ASSERT_EQ(InitExplicit(a, kLocalLu, tp), CM_OK);
  ASSERT_EQ(Allocate(*a), CM_OK);
  ASSERT_EQ(Accept(b), CM_OK);
}

namespace {

// The raw ends' connections count against no limit of the provider's: a counter of their own.
cpictcp::Slot RawPlace() {
  static cpictcp::Counter raw_ends;
  // Dereferenced without a check: with UINT32_MAX as the limit, the few raw ends of a test run
  // cannot use up the places.
  return *raw_ends.TryTake(UINT32_MAX);
}

}  // namespace

RawEnd::~RawEnd() {
  Close();
}

// The wait is bounded, so a partner that never connects fails the test instead of hanging it. A
// timeout and a poll error both give false.
bool RawEnd::AcceptOn(int listener) {
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, kRawWaitMs) != 1) return false;
  const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return false;
  link_ = std::make_unique<cpictcp::Link>(fd, RawPlace());
  return true;
}

bool RawEnd::ConnectToLocal() {
  std::string text;
  // B's port is chosen by the kernel, so this fails unless B is already listening and has
  // published its address. The trailing newline has to go before the text is parsed.
  if (cpictcp::SeamReadSmallFile(TheHarness().RunDir() + "/B.addr", 300, &text) != 0) return false;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::string host;
  uint16_t port = 0;
  if (!cpictcp::ParseAddress(text, &host, &port)) return false;
  int error = 0;
  const cpictcp::Socket socket = cpictcp::SeamConnect(host, port, kRawWaitMs, &error);
  if (socket == cpictcp::kNoSocket) return false;
  link_ = std::make_unique<cpictcp::Link>(socket, RawPlace());
  return true;
}

// The TLS role is the caller's choice and does not follow from how the connection was made;
// AttachToLocal, which connects, passes false.
bool RawEnd::StartTls(Identity identity, bool server) {
  return StartTls(TheHarness().Context(identity), server);
}

bool RawEnd::StartTls(const cpictcp::TlsContextPtr& context, bool server) {
  // The hash and the reason are thrown away: this end compares the partner's certificate with
  // nothing.
  unsigned char hash[cpictcp::kCertificateHashLength];
  std::string why;
  return link_ != nullptr && link_->StartTls(context, server, kRawWaitMs, hash, &why);
}

bool RawEnd::Write(const void* data, std::size_t length) {
  int error = 0;
  return link_ != nullptr && link_->Write(data, length, &error);
}

bool RawEnd::Read(void* data, std::size_t length, int wait_ms) {
  int error = 0;
  return link_ != nullptr && link_->Read(data, length, wait_ms, &error) == cpictcp::RecvResult::kOk;
}

std::string RawEnd::ReadToEnd() {
  std::string bytes;
  if (link_ == nullptr) return bytes;
  char chunk[4096];
  std::size_t got = 0;
  int error = 0;
  // Any result but kOk ends the loop, so the bytes returned do not tell a closed connection from
  // an error or from kRawWaitMs of silence. The wait applies to each read, not to the whole.
  while (link_->ReadSome(chunk, sizeof chunk, &got, kRawWaitMs, &error) ==
         cpictcp::RecvResult::kOk) {
    bytes.append(chunk, got);
  }
  return bytes;
}

// On a frame of another type it returns false with the header already consumed, so the stream
// cannot be read again from the start of that frame.
bool RawEnd::ReadAttach(cpictcp::Attach* attach) {
  unsigned char header[cpictcp::kFrameHeaderLength];
  cpictcp::FrameHeader decoded{};
  if (!Read(header, sizeof header) || !cpictcp::DecodeHeader(header, &decoded) ||
      decoded.type != cpictcp::FrameType::kAttach) {
    return false;
  }
  std::vector<unsigned char> payload(decoded.length);
  return Read(payload.data(), payload.size()) &&
         cpictcp::DecodeAttach(payload.data(), payload.size(), attach);
}

// Sets just these three names, so a test can fill in or spoil the other fields before or after the
// call.
void RawEnd::OwnAttach(cpictcp::Attach* attach) {
  attach->source_lu = kRawLu;
  attach->target_lu = kLocalLu;
  attach->tp_name = kTestTp;
}

::testing::AssertionResult RawEnd::AttachToLocal(ConvId* accepted) {
  if (!ConnectToLocal()) return ::testing::AssertionFailure() << "no connection to B";
  if (!StartTls(Identity::kRaw, false)) return ::testing::AssertionFailure() << "no handshake";
  cpictcp::Attach attach;
  OwnAttach(&attach);
  if (!SendAttach(attach)) return ::testing::AssertionFailure() << "the attach did not go out";
  // A reply that never came, or a frame that was no reply, reads as -1 and is reported here too.
  // The verdict arrives before cmaccp is called, so the provider answers an attach without waiting
  // for a program to accept it.
  if (const CM_INT32 verdict = ReadReply(); verdict != CM_OK) {
    return ::testing::AssertionFailure() << "the attach was answered with " << verdict;
  }
  if (const CM_INT32 rc = Accept(accepted); rc != CM_OK) {
    return ::testing::AssertionFailure() << "cmaccp returned " << rc;
  }
  return ::testing::AssertionSuccess();
}

bool RawEnd::SendAttach(const cpictcp::Attach& attach) {
  std::vector<unsigned char> frame;
  return cpictcp::EncodeAttach(attach, &frame) && Write(frame.data(), frame.size());
}

bool RawEnd::Reply(CM_INT32 verdict) {
  unsigned char reply[cpictcp::kReplyFrameLength];
  cpictcp::EncodeReply(verdict, reply);
  return Write(reply, sizeof reply);
}

// A reply has a fixed length, so header and verdict are read in one go and the verdict is decoded
// from just past the header. The result -1 stands for no usable reply, whether through timeout,
// closing or another frame type.
CM_INT32 RawEnd::ReadReply(int wait_ms) {
  unsigned char reply[cpictcp::kReplyFrameLength];
  cpictcp::FrameHeader header{};
  if (!Read(reply, sizeof reply, wait_ms) || !cpictcp::DecodeHeader(reply, &header) ||
      header.type != cpictcp::FrameType::kAttachReply) {
    return -1;
  }
  return cpictcp::DecodeReply(reply + cpictcp::kFrameHeaderLength);
}

void RawEnd::Close() {
  // Destroys the link if there is one, so a second Close, such as the destructor's, does nothing.
  // Reads and writes after it return false.
  link_.reset();
}

}  // namespace tcptest
