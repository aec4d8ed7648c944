// The TCP/IP provider against a partner of the test's own: the raw listener, or a raw client
// of the provider's listener, speaks the frames by hand, with TLS as the LU it claims to be or
// as an impostor.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "self_signed.h"
#include "tcp_seam.h"
#include "tcp_wire.h"
#include "tcpip_calls.h"

namespace tcptest {
namespace {

using zeptest::Contains;
using zeptest::ReadFile;

// True when a connection is waiting on the listener right now. A connection made by a call
// that has returned is already in the backlog, so this needs no waiting.
bool ConnectionWaiting(int listener) {
  pollfd p{listener, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

TEST_F(TcpipTest, TheAttachCarriesTheUserToAVerifiedPartnerAndTheVerdictComesBack) {
  ConvId a{};
  CM_INT32 allocate_rc = -1;
  ASSERT_EQ(InitExplicit(&a, kRawLu, "ANYTP"), CM_OK);
  ASSERT_EQ(SetText(cmsmn, a, "#INTER"), CM_OK);
  ASSERT_EQ(SetSecurity(a, kProgram), CM_OK);
  ASSERT_EQ(SetText(xcscsu, a, "alice"), CM_OK);
  ASSERT_EQ(SetText(xcscsp, a, kAlicePassword), CM_OK);
  std::thread allocator([&] { allocate_rc = Allocate(a); });
  RawEnd raw;
  ASSERT_TRUE(raw.AcceptOn(TheHarness().RawListener()));
  ASSERT_TRUE(raw.StartTls(Identity::kRaw, true)) << "the partner with the pinned certificate";
  cpictcp::Attach attach;
  EXPECT_TRUE(raw.ReadAttach(&attach));
  EXPECT_EQ(attach.source_lu, kLocalLu);
  EXPECT_EQ(attach.target_lu, kRawLu);
  EXPECT_EQ(attach.mode, "#INTER");
  EXPECT_EQ(attach.tp_name, "ANYTP");
  EXPECT_EQ(attach.security_type, kProgram);
  EXPECT_EQ(attach.user_id, "alice");
  EXPECT_EQ(
      std::string(reinterpret_cast<const char*>(attach.password.data()), attach.password.size()),
      kAlicePassword);
  EXPECT_TRUE(raw.Reply(CM_TP_NOT_AVAILABLE_RETRY));
  allocator.join();
  EXPECT_EQ(allocate_rc, CM_TP_NOT_AVAILABLE_RETRY) << "the partner's verdict is the result";
}

// Whoever answers at the partner's address without its certificate gets no attach at all: not
// the user id, not the password, not a byte of the conversation.
TEST_F(TcpipTest, APartnerWithoutThePinnedCertificateReceivesNothing) {
  const struct {
    const char* what;
    bool tls;  // the impostor speaks TLS with a certificate of its own, else plain TCP
  } kRows[] = {{"impostor with a certificate of its own", true},
               {"impostor speaking plain TCP", false}};
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.what);
    ConvId a{};
    CM_INT32 allocate_rc = -1;
    std::thread allocator([&] {
      allocate_rc = AllocateWithPassword(&a, kRawLu, kSecureTp, "alice", kAlicePassword);
    });
    RawEnd raw;
    ASSERT_TRUE(raw.AcceptOn(TheHarness().RawListener()));
    std::string received;
    if (row.tls) {
      ASSERT_TRUE(raw.StartTls(Identity::kImpostor, true));
      // Inside TLS: the provider closes without a single byte of application data.
      received = raw.ReadToEnd();
      EXPECT_EQ(received, "") << "application bytes reached the impostor";
    } else {
      // The client's handshake, in the clear, which the impostor cannot answer.
      char hello[4096];
      const ssize_t n = recv(raw.fd(), hello, sizeof hello, 0);
      ASSERT_GT(n, 0);
      received.assign(hello, static_cast<std::size_t>(n));
      raw.Close();
    }
    allocator.join();
    EXPECT_FALSE(Contains(received, kAlicePassword));
    EXPECT_FALSE(Contains(received, "alice"));
    EXPECT_EQ(allocate_rc, row.tls ? CM_SECURITY_NOT_VALID : CM_ALLOCATE_FAILURE_RETRY);
  }
  EXPECT_TRUE(Contains(ReadFile(TheHarness().LogPath()), "not the one pinned for LU RAW"))
      << ReadFile(TheHarness().LogPath());
}

// A certificate authority of the test's own: its certificate, and certificates it signs for a
// name, each written with its key to files in the harness's folder.
class TestAuthority {
 public:
  TestAuthority() : key_(EVP_EC_gen("P-256")), cert_(Make("ZEPTEST CA", key_, nullptr, true)) {}
  ~TestAuthority() {
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  // The authority's certificate in a file; its path.
  std::string WriteCertificate(const std::string& name) const {
    const std::string path = TheHarness().Dir() + "/" + name;
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) return {};
    PEM_write_X509(file, cert_);
    std::fclose(file);
    return path;
  }

  // A key and a certificate naming `name`, signed by the authority, as a context to present.
  // usage: an extended key usage to restrict it to ("clientAuth"), or none.
  cpictcp::TlsContextPtr Issue(const std::string& name, const char* usage = nullptr) const {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = Make(name, key, this, false, usage);
    const std::string base = TheHarness().Dir() + "/issued." + name;
    std::FILE* key_file = std::fopen((base + ".key").c_str(), "w");
    std::FILE* cert_file = std::fopen((base + ".crt").c_str(), "w");
    // A key that others may read is refused.
    if (key_file != nullptr) fchmod(fileno(key_file), 0600);
    if (key_file != nullptr)
      PEM_write_PrivateKey(key_file, key, nullptr, nullptr, 0, nullptr, nullptr);
    if (cert_file != nullptr) PEM_write_X509(cert_file, cert);
    if (key_file != nullptr) std::fclose(key_file);
    if (cert_file != nullptr) std::fclose(cert_file);
    X509_free(cert);
    EVP_PKEY_free(key);
    std::string why;
    cpictcp::TlsContextPtr context = cpictcp::SeamTlsContext(base + ".key", base + ".crt", &why);
    EXPECT_NE(context, nullptr) << why;
    return context;
  }

 private:
  static X509* Make(const std::string& name, EVP_PKEY* key, const TestAuthority* issuer,
                    bool authority, const char* usage = nullptr) {
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), authority ? 1 : 2);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
    X509* signer = issuer != nullptr ? issuer->cert_ : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(signer));
    X509V3_CTX context;
    X509V3_set_ctx(&context, signer, cert, nullptr, nullptr, 0);
    const std::string alternative = "DNS:" + name;
    for (const auto& [nid, value] :
         {std::pair<int, std::string>{NID_basic_constraints,
                                      authority ? "critical,CA:TRUE" : "CA:FALSE"},
          std::pair<int, std::string>{NID_subject_alt_name, alternative}}) {
      if (!authority || nid == NID_basic_constraints) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
        X509_add_ext(cert, extension, -1);
        X509_EXTENSION_free(extension);
      }
    }
    if (usage != nullptr) {
      X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, NID_ext_key_usage, usage);
      X509_add_ext(cert, extension, -1);
      X509_EXTENSION_free(extension);
    }
    X509_sign(cert, issuer != nullptr ? issuer->key_ : key, EVP_sha256());
    return cert;
  }

  EVP_PKEY* key_;
  X509* cert_;
};

TEST_F(TcpipTest, APartnerMayBeKnownByItsAuthorityInsteadOfAPin) {
  TestAuthority authority;
  const std::string ca_file = authority.WriteCertificate("ca.pem");
  const std::string port = std::to_string(TheHarness().RawPort());
  ConfigOverride with_ca("lu CALU 127.0.0.1:" + port + "\nca CALU " + ca_file +
                         "\nlu NET.EX.CALU 127.0.0.1:" + port + "\nca NET.EX.CALU " + ca_file +
                         "\n");
  const struct {
    const char* what;
    cpictcp::TlsContextPtr presented;
    CM_INT32 allocate_rc;
    const char* lu = "CALU";
  } kRows[] = {
      {"signed by the authority for the LU", authority.Issue("CALU"), CM_OK},
      {"signed by the authority for another name", authority.Issue("OTHER"), CM_SECURITY_NOT_VALID},
      {"signed by nobody the file names", TheHarness().Context(Identity::kImpostor),
       CM_SECURITY_NOT_VALID},
      {"signed for a wildcard that covers the name", authority.Issue("*.EX.CALU"),
       CM_SECURITY_NOT_VALID, "NET.EX.CALU"},
      {"signed for the LU, for clients only", authority.Issue("CALU", "clientAuth"),
       CM_SECURITY_NOT_VALID},
      {"signed for the LU, for servers", authority.Issue("CALU", "serverAuth"), CM_OK},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.what);
    ConvId a{};
    CM_INT32 allocate_rc = -1;
    std::thread allocator([&] {
      allocate_rc = AllocateWithPassword(&a, row.lu, kSecureTp, "alice", kAlicePassword);
    });
    RawEnd raw;
    ASSERT_TRUE(raw.AcceptOn(TheHarness().RawListener()));
    ASSERT_TRUE(raw.StartTls(row.presented, true));
    if (row.allocate_rc == CM_OK) {
      cpictcp::Attach attach;
      EXPECT_TRUE(raw.ReadAttach(&attach));
      EXPECT_EQ(attach.user_id, "alice");
      EXPECT_TRUE(raw.Reply(CM_OK));
      allocator.join();
      EXPECT_EQ(allocate_rc, CM_OK);
      EXPECT_EQ(Deallocate(a, CM_DEALLOCATE_ABEND), CM_OK);
    } else {
      const std::string received = raw.ReadToEnd();
      allocator.join();
      EXPECT_EQ(received, "") << "bytes reached a partner the authority did not vouch for";
      EXPECT_EQ(allocate_rc, row.allocate_rc);
    }
  }
}

// A stopped partner's address file left behind, its port now taken by someone else.
TEST_F(TcpipTest, AnImpostorOnAStaleAddressReceivesNoPassword) {
  const std::string file = TheHarness().RunDir() + "/STALE.addr";
  std::ofstream(file) << "127.0.0.1:" << TheHarness().RawPort() << "\n";
  {
    // Nobody holds the partner's lock: the address is known to be stale and is not tried.
    ConvId a{};
    EXPECT_EQ(AllocateWithPassword(&a, "STALE", kSecureTp, "alice", kAlicePassword),
              CM_ALLOCATE_FAILURE_RETRY);
    EXPECT_FALSE(ConnectionWaiting(TheHarness().RawListener())) << "the stale address was tried";
  }
  {
    // An impostor that even holds the lock meets the certificate check first.
    int error = 0;
    const cpictcp::FileLock lock =
        cpictcp::SeamLockFile(TheHarness().RunDir() + "/STALE.lock", &error);
    ASSERT_NE(lock, cpictcp::kNoLock) << error;
    ConvId a{};
    CM_INT32 allocate_rc = -1;
    std::thread allocator([&] {
      allocate_rc = AllocateWithPassword(&a, "STALE", kSecureTp, "alice", kAlicePassword);
    });
    RawEnd raw;
    ASSERT_TRUE(raw.AcceptOn(TheHarness().RawListener()));
    ASSERT_TRUE(raw.StartTls(Identity::kImpostor, true));
    const std::string received = raw.ReadToEnd();
    allocator.join();
    cpictcp::SeamUnlockFile(lock);
    EXPECT_EQ(received, "");
    EXPECT_EQ(allocate_rc, CM_SECURITY_NOT_VALID);
  }
  std::remove(file.c_str());
}

// A raw client of this process's listener, proving with `identity` and claiming `claimed`.
CM_INT32 AttachAs(Identity identity, const char* claimed, const char* tp) {
  RawEnd raw;
  if (!raw.ConnectToLocal() || !raw.StartTls(identity, false)) return -1;
  cpictcp::Attach attach;
  attach.source_lu = claimed;
  attach.target_lu = kLocalLu;
  attach.tp_name = tp;
  if (!raw.SendAttach(attach)) return -1;
  return raw.ReadReply();
}

TEST_F(TcpipTest, AnAttachWhoseClaimedLuDiffersFromItsCertificateIsRefused) {
  EXPECT_EQ(AttachAs(Identity::kRaw, kLocalLu, kTestTp), CM_SECURITY_NOT_VALID)
      << "RAW's certificate, claiming to be B";
  EXPECT_EQ(AttachAs(Identity::kImpostor, kRawLu, kTestTp), CM_SECURITY_NOT_VALID)
      << "a certificate nobody pinned, claiming to be RAW";
  EXPECT_EQ(AttachAs(Identity::kRaw, "A", kTestTp), CM_SECURITY_NOT_VALID)
      << "an LU with no pin at all";
  const std::string log = ReadFile(TheHarness().LogPath());
  EXPECT_TRUE(Contains(log, "refused attach from 127.0.0.1:")) << log;
  EXPECT_TRUE(Contains(log, "LU B, TP TCPTEST")) << log;

  // The LU whose certificate it is gets its conversation.
  EXPECT_EQ(AttachAs(Identity::kRaw, kRawLu, kTestTp), CM_OK);
  ConvId b{};
  ASSERT_EQ(Accept(&b), CM_OK);
  CM_INT32 rc = -1;
  EXPECT_EQ(PartnerName(b, &rc), kRawLu);
  EXPECT_EQ(Receive(b, 10).rc, CM_RESOURCE_FAILURE_NO_RETRY) << "the raw client has gone";
}

TEST_F(TcpipTest, WithTlsOffNoPasswordIsSentAndASecureTpTakesNoConversation) {
  ConfigOverride plain("tls off\n");
  {
    ConvId a{};
    EXPECT_EQ(AllocateWithPassword(&a, kRawLu, kTestTp, "alice", kAlicePassword),
              CM_SECURITY_NOT_VALID);
    EXPECT_FALSE(ConnectionWaiting(TheHarness().RawListener())) << "the password would travel";
  }
  {
    ConvId a{};
    EXPECT_EQ(AllocateWithPassword(&a, kLocalLu, kSecureTp, nullptr, nullptr),
              CM_SECURITY_NOT_VALID)
        << "a secure TP over plain TCP";
  }
  // An open TP still works over plain TCP on loopback.
  ConvId a{}, b{};
  OpenPair(&a, &b);
  EXPECT_EQ(Send(a, "plain"), CM_OK);
  EXPECT_EQ(Deallocate(a, CM_DEALLOCATE_FLUSH), CM_OK);
  EXPECT_EQ(Receive(b, 100).data, "plain");
  EXPECT_EQ(Receive(b, 100).rc, CM_DEALLOCATED_NORMAL);
}

// A later conversation with the same partner resumes the TLS session of an earlier one instead
// of a full handshake; both ends still learn the certificate it was made with and check it, so
// the conversation arrives as from the LU that certificate proves.
TEST_F(TcpipTest, ALaterConversationWithThePartnerResumesItsSessionAndIsCheckedAlike) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ConvId a{}, b{};
    OpenPair(&a, &b);
    CM_INT32 rc = -1;
    EXPECT_EQ(PartnerName(b, &rc), kLocalLu);
    EXPECT_EQ(Send(a, "again"), CM_OK);
    EXPECT_EQ(Deallocate(a, CM_DEALLOCATE_FLUSH), CM_OK);
    EXPECT_EQ(Receive(b, 100).data, "again");
    EXPECT_EQ(Receive(b, 100).rc, CM_DEALLOCATED_NORMAL);
  }
  const std::string trace = ReadFile(TheHarness().TracePath());
  EXPECT_TRUE(Contains(trace, "TLS session resumed")) << trace.substr(0, 2000);
}

// What the raw partner does once it has accepted the attach, and what each verb then meets.
enum class Breakage { kClose, kGarbage, kAbendFrame };

TEST_F(TcpipTest, ABrokenConnectionIsAResourceFailure) {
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
    CM_INT32 allocate_rc = -1;
    ASSERT_EQ(InitExplicit(&a, kRawLu, "ANYTP"), CM_OK);
    std::thread allocator([&] { allocate_rc = Allocate(a); });
    RawEnd raw;
    ASSERT_TRUE(raw.AcceptOn(TheHarness().RawListener()));
    ASSERT_TRUE(raw.StartTls(Identity::kRaw, true));
    cpictcp::Attach attach;
    EXPECT_TRUE(raw.ReadAttach(&attach));
    EXPECT_TRUE(raw.Reply(CM_OK));
    allocator.join();
    ASSERT_EQ(allocate_rc, CM_OK);
    switch (row.breakage) {
      case Breakage::kClose:
        break;
      case Breakage::kGarbage: {
        const char junk[] = "not a frame at all";
        EXPECT_TRUE(raw.Write(junk, sizeof junk));
        break;
      }
      case Breakage::kAbendFrame: {
        unsigned char frame[cpictcp::kFrameHeaderLength];
        cpictcp::EncodeHeader(cpictcp::FrameType::kAbend, 0, 0, frame);
        EXPECT_TRUE(raw.Write(frame, sizeof frame));
        break;
      }
    }
    raw.Close();
    if (row.receive) {
      EXPECT_EQ(Receive(a, 100).rc, row.rc);
    } else {
      // A sender learns of the end only once the news has arrived; try until it has.
      CM_INT32 rc = CM_OK;
      for (int attempt = 0; attempt < 500 && rc == CM_OK; ++attempt) {
        rc = Send(a, "x");
        if (rc == CM_OK) rc = Flush(a);
        if (rc == CM_OK) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_EQ(rc, row.rc);
    }
    EXPECT_EQ(Receive(a, 100).rc, CM_PROGRAM_PARAMETER_CHECK) << "the conversation has ended";
  }
}

// A private key is the LU's identity: one that others may read, or one that would need a
// passphrase typed on the host's terminal, is refused with the reason.
// The provider's end of a connection the test made: the socket of this process whose partner
// is the test's own end (-1 when there is none).
int ProvidersEnd(int own) {
  sockaddr_storage mine{};
  socklen_t mine_length = sizeof mine;
  if (getsockname(own, reinterpret_cast<sockaddr*>(&mine), &mine_length) != 0) return -1;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    if (fd == own || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) {
      continue;
    }
    if (peer_length == mine_length && std::memcmp(&peer, &mine, mine_length) == 0) return fd;
  }
  return -1;
}

int Option(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  return getsockopt(fd, level, name, &value, &length) == 0 ? value : -1;
}

// Every connection the listener accepts sends small writes at once and has the keep-alive of
// the configuration it was accepted under, whether it took them from the listening socket or
// had them set on its own: also the first ones after the time changed, and after it changed
// back.
TEST_F(TcpipTest, AnAcceptedConnectionHasTheKeepAliveOfTheConfigurationInForce) {
  const struct {
    const char* what;
    const char* extra;  // configuration lines
    int seconds;
  } kRows[] = {
      {"the default", "", 60},
      {"the default again", "", 60},
      {"changed", "timeout keepalive 12\n", 12},
      {"changed, again", "timeout keepalive 12\n", 12},
      {"changed back", "", 60},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.what);
    ConfigOverride extra(row.extra);
    RawEnd raw;
    ConvId b{};
    ASSERT_TRUE(raw.AttachToLocal(&b));
    const int fd = ProvidersEnd(raw.fd());
    ASSERT_GE(fd, 0) << "the provider's end of the connection";
    EXPECT_EQ(Option(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(Option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(Option(fd, IPPROTO_TCP, TCP_KEEPIDLE), row.seconds / 2);
    EXPECT_EQ(Option(fd, IPPROTO_TCP, TCP_KEEPINTVL), row.seconds / 6);
    EXPECT_EQ(Option(fd, IPPROTO_TCP, TCP_KEEPCNT), 3);
    EXPECT_EQ(Option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), row.seconds * 1000);
    timeval send_limit{};
    socklen_t length = sizeof send_limit;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, &length), 0);
    EXPECT_EQ(send_limit.tv_sec, row.seconds);
    raw.Close();
    EXPECT_EQ(Deallocate(b, CM_DEALLOCATE_ABEND), CM_OK);
  }
}

TEST(TcpipKeyTest, AKeyOthersMayReadOrThatNeedsAPassphraseIsRefused) {
  const std::string base = TheHarness().Dir() + "/keytest";
  std::string pin, why;
  ASSERT_TRUE(cpictcp::MakeSelfSigned("KEYTEST", base + ".key", base + ".crt", 1, &pin, &why))
      << why;
  // The same key behind a passphrase, readable by its owner only.
  {
    std::FILE* in = std::fopen((base + ".key").c_str(), "r");
    ASSERT_NE(in, nullptr);
    EVP_PKEY* key = PEM_read_PrivateKey(in, nullptr, nullptr, nullptr);
    std::fclose(in);
    ASSERT_NE(key, nullptr);
    std::FILE* out = std::fopen((base + ".locked.key").c_str(), "w");
    ASSERT_NE(out, nullptr);
    fchmod(fileno(out), 0600);
    char passphrase[] = "Lk3-passphrase";
    EXPECT_EQ(PEM_write_PrivateKey(out, key, EVP_aes_256_cbc(),
                                   reinterpret_cast<unsigned char*>(passphrase),
                                   static_cast<int>(std::strlen(passphrase)), nullptr, nullptr),
              1);
    std::fclose(out);
    EVP_PKEY_free(key);
  }
  // A key of root's may be read by its group too, as by a group of services.
  const bool root_owns = geteuid() == 0;
  const struct {
    const char* key;
    mode_t mode;
    const char* refusal;  // null: the key is used
    bool group_read;      // refused only when the owner is not root
  } kRows[] = {
      {".key", 0600, nullptr, false},
      {".key", 0400, nullptr, false},
      {".key", 0640, "may be read by other users (mode 0640)", true},
      {".key", 0660, "may be read by other users (mode 0660)", false},
      {".key", 0604, "may be read by other users (mode 0604)", false},
      {".key", 0644, "may be read by other users (mode 0644)", false},
      {".locked.key", 0600, "passphrase", false},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(std::string(row.key) + " " + std::to_string(row.mode));
    const std::string key = base + row.key;
    ASSERT_EQ(chmod(key.c_str(), row.mode), 0);
    why.clear();
    const cpictcp::TlsContextPtr context = cpictcp::SeamTlsContext(key, base + ".crt", &why);
    if (row.refusal == nullptr || (row.group_read && root_owns)) {
      EXPECT_NE(context, nullptr) << why;
    } else {
      EXPECT_EQ(context, nullptr);
      EXPECT_TRUE(Contains(why, row.refusal)) << why;
      EXPECT_TRUE(Contains(why, key)) << "the message names the file: " << why;
    }
  }
}

}  // namespace
}  // namespace tcptest
