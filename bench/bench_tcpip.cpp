// bench_tcpip.cpp: end to end between two processes over the TCP/IP provider, against plain
// TCP between the same two processes.
//
// The program starts a copy of itself as the partner. The partner accepts conversations through
// the module (cciLu62AcceptConv, the TCP/IP provider underneath) on two threads, plain TCP
// connections on another and plain TLS connections (OpenSSL, TLS 1.3) on a fourth, and answers
// all alike. This process allocates two conversations, one over plain TCP (`tls off`) and one
// over TLS with pinned certificates, opens one TCP and one TLS connection, and measures over
// each:
//  - ping: one segment out and the same segment back (a channel's request and reply);
//  - stream: segments one after another in batches of about 1 MiB, the last of which asks for a
//    short acknowledgement (a channel's batch of messages and its confirmation);
//  - set-up: allocation, one 256-byte round trip and release, one conversation at a time and
//    eight at once, with TLS off and on (a channel that connects for each batch); beside it the
//    same over plain connections: TCP connect, the round trip and close, and TLS with the
//    server's certificate only (one-sided) or both sides' (mutual), each handshake a full one or
//    one that resumes the session of the connection before.
// Run it with both processes on one CPU (taskset -c N bench_tcpip; the partner inherits the
// mask): across several CPUs each row flips between two modes as the scheduler places the two
// processes on one core or on two, and the ratios between rows are not stable.
// Every conversation of the module ends with a closing segment that goes out with the
// flush-release, so the partner releases its side without receiving again.
// The segments are transmission segments of 256, 4096 and 32762 bytes; the first payload byte
// says what the partner does with it, on both transports. The plain TCP side writes each
// segment with one send() and the partner reads through a buffer, which is what a TCP channel
// without the module and the provider would do.
//
// --zep_iterations=N runs every benchmark exactly N times, for profiles.
//
// A wrong answer (length, command, a failed call) stops the benchmark with an error and the
// program exits nonzero; no time decides anything.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "bench_common.h"
#include "self_signed.h"
#include "tcp_config.h"
#include "tcp_tls.h"

extern char** environ;

namespace zepbench {
namespace {

constexpr char kTcpipLibrary[] = "libcpictcp.so";
constexpr char kPartnerFlag[] = "--zep-tcpip-partner";
constexpr char kServerLu[] = "BENCHSRV";
constexpr char kClientLu[] = "BENCHCLI";
constexpr char kSymbolicDestination[] = "ZEPBENCH";
constexpr char kTpName[] = "ZEPBENCH";
constexpr char kConfigFile[] = "cpictcp.conf";
constexpr char kTcpPortFile[] = "tcp.port";
constexpr char kTlsPortFile[] = "tls.port";
// The plain set-up rows' listeners: TCP, TLS that asks for no client certificate, and TLS that
// asks for one; each serves kSetupThreads connections at once.
constexpr char kSetupPortsFile[] = "setup.ports";
// The partner starts in well under a second; the bound only keeps a broken start from hanging.
constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr auto kStartPoll = std::chrono::milliseconds(2);

// The first payload byte: what the partner does with the segment.
constexpr unsigned char kPing = 'P';    // send it back unchanged
constexpr unsigned char kStream = 'S';  // nothing
constexpr unsigned char kLast = 'L';    // answer with an acknowledgement segment
// The conversation's last segment, which goes out with the flush-release: the partner receives
// no more and releases its side. A partner left to receive the deallocation alone would meet it
// with no segment begun, and the module's receive, wanting a whole one, then fails with a report.
constexpr unsigned char kClose = 'C';
constexpr uint32_t kCloseLength = 16;
constexpr unsigned char kAck = 'A';
constexpr uint32_t kCommandOffset = kHeaderLength;
constexpr uint32_t kAckLength = 16;
constexpr size_t kBatchBytes = size_t{1} << 20;
// The TCP/IP provider writes what it has gathered once it would pass this much.
constexpr size_t kWriteGather = 64 * 1024;
constexpr uint32_t kSizes[] = {256, 4096, 32762};
// Conversations set up at once by the concurrent set-up benchmarks, each on a thread of its own.
constexpr int kSetupThreads = 8;
constexpr uint32_t kSetupBytes = 256;
// Kept sessions for the set-up benchmarks that run conversations over them: one for each
// conversation at once, and a few more.
constexpr char kSessionsStatement[] = "limit sessions 16\n";

// The partner's buffered reader holds several of the largest segments.
constexpr size_t kReadBufferSize = 256 * 1024;

std::vector<unsigned char> CommandSegment(uint32_t length, unsigned char command) {
  std::vector<unsigned char> bytes = Segment(length);
  bytes[kCommandOffset] = command;
  return bytes;
}

uint32_t DeclaredLength(const unsigned char* header) {
  return (uint32_t{header[4]} << 24) | (uint32_t{header[5]} << 16) | (uint32_t{header[6]} << 8) |
         uint32_t{header[7]};
}

uint32_t BatchSegments(uint32_t size) {
  return static_cast<uint32_t>(std::max<size_t>(1, kBatchBytes / size));
}

// ---- plain TCP -------------------------------------------------------------------------------

// All length bytes, one call after another: call(p, n) moves up to n bytes and says how many,
// 0 at the end of the stream, or less on failure (tried again when a signal interrupted it).
template <typename Byte, typename Call>
bool Whole(Byte* p, size_t length, Call call) {
  while (length > 0) {
    const long n = call(p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const void* data, size_t length) {
  return Whole(static_cast<const unsigned char*>(data), length,
               [fd](const unsigned char* p, size_t n) { return send(fd, p, n, MSG_NOSIGNAL); });
}

bool ReadAll(int fd, void* data, size_t length) {
  return Whole(static_cast<unsigned char*>(data), length,
               [fd](unsigned char* p, size_t n) { return recv(fd, p, n, 0); });
}

void SetNoDelay(int fd) {
  // As the TCP/IP provider does: a ping must not wait for the previous segment's ack.
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// ---- plain TLS -------------------------------------------------------------------------------

// TLS 1.3 with the library's defaults, each side presenting the key and certificate of its LU,
// as the provider's connections are; the baseline does not check the partner's certificate,
// which happens once per connection and is not what is measured.
SSL_CTX* TlsContext(const std::string& key, const std::string& cert) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  if (ctx == nullptr) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_num_tickets(ctx, 0);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

int AcceptAnyCertificate(int, X509_STORE_CTX*) {
  return 1;
}

// The partner's contexts of the plain set-up rows: a session ticket each (so that a client can
// resume, as the provider's clients do), and for mutual TLS a client certificate asked for and
// required, its chain not checked (a pin check is one comparison, not what is measured).
SSL_CTX* SetupServerContext(const std::string& key, const std::string& cert, bool mutual) {
  SSL_CTX* ctx = TlsContext(key, cert);
  if (ctx == nullptr) return nullptr;
  SSL_CTX_set_num_tickets(ctx, 1);
  // A server that asks for the client's certificate resumes only sessions of its own context.
  static constexpr unsigned char kContext[] = "zepbench";
  SSL_CTX_set_session_id_context(ctx, kContext, sizeof kContext - 1);
  if (mutual) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                       AcceptAnyCertificate);
  }
  return ctx;
}

// A failure of the library is final, never tried again: it reads as the end of the stream.
bool TlsWriteAll(SSL* ssl, const void* data, size_t length) {
  return Whole(static_cast<const unsigned char*>(data), length,
               [ssl](const unsigned char* p, size_t n) {
                 const int done = SSL_write(ssl, p, static_cast<int>(n));
                 return done > 0 ? done : 0;
               });
}

bool TlsReadAll(SSL* ssl, void* data, size_t length) {
  return Whole(static_cast<unsigned char*>(data), length, [ssl](unsigned char* p, size_t n) {
    const int done = SSL_read(ssl, p, static_cast<int>(n));
    return done > 0 ? done : 0;
  });
}

// A connection of the raw partner by its write and read calls, plain or TLS, so that each
// measurement over either is written once.
struct TcpCalls {
  int fd;
  bool Write(const void* data, size_t length) const { return WriteAll(fd, data, length); }
  bool Read(void* data, size_t length) const { return ReadAll(fd, data, length); }
};
struct TlsCalls {
  SSL* ssl;
  bool Write(const void* data, size_t length) const { return TlsWriteAll(ssl, data, length); }
  bool Read(void* data, size_t length) const { return TlsReadAll(ssl, data, length); }
};

// Whole segments out of a TCP stream, read in large pieces.
class SegmentReader {
 public:
  explicit SegmentReader(int fd, SSL* ssl = nullptr)
      : fd_(fd), ssl_(ssl), buffer_(kReadBufferSize) {}

  // The next whole segment, valid until the next call; null at the end of the stream or on a
  // segment that cannot be one.
  const unsigned char* Next(uint32_t* length) {
    for (;;) {
      const size_t available = end_ - begin_;
      if (available >= kHeaderLength) {
        const uint32_t declared = DeclaredLength(buffer_.data() + begin_);
        if (declared <= kCommandOffset || declared > kMaxReceiveLength) return nullptr;
        if (available >= declared) {
          const unsigned char* segment = buffer_.data() + begin_;
          begin_ += declared;
          *length = declared;
          return segment;
        }
      }
      if (begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, available);
        begin_ = 0;
        end_ = available;
      }
      const ssize_t n =
          ssl_ != nullptr
              ? SSL_read(ssl_, buffer_.data() + end_, static_cast<int>(buffer_.size() - end_))
              : recv(fd_, buffer_.data() + end_, buffer_.size() - end_, 0);
      if (n < 0 && ssl_ == nullptr && errno == EINTR) continue;
      if (n <= 0) return nullptr;
      end_ += static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
  SSL* ssl_;
  std::vector<unsigned char> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// ---- the partner -----------------------------------------------------------------------------

cciChannelDef Channel() {
  return zeptest::ChannelDefinition(kTcpipLibrary);
}

using zeptest::SetField;

// Answers conversations through the module, one after another, until the process ends.
[[noreturn]] void ServeConversations() {
  cciChannelDef def = Channel();
  SetField(def.TpName, kTpName);
  const std::vector<unsigned char> ack = CommandSegment(kAckLength, kAck);
  for (;;) {
    Conversation conv(true);
    if (const uint32_t rc = cciLu62AcceptConv(&conv.env, &def, &conv.block); rc != 0) {
      std::fprintf(stderr, "partner: cciLu62AcceptConv failed: 0x%08x %s\n", rc,
                   conv.inserts.Text3);
      std::_Exit(2);
    }
    uint32_t failed = 0;
    bool closed = false;
    for (;;) {
      uint32_t length = 0;
      void* data = nullptr;
      // The client ends each conversation with a closing segment; that ends this loop.
      if (cciLu62Receive(&conv.env, &conv.block, &length, &data, &failed) != 0) break;
      const auto* segment = static_cast<const unsigned char*>(data);
      const unsigned char command = length > kCommandOffset ? segment[kCommandOffset] : 0;
      if (command == kClose) {
        ccxFreeMem(&conv.env, &conv.block, data);
        closed = true;
        break;
      }
      uint32_t rc = 0;
      if (command == kPing) {
        rc = cciLu62Send(&conv.env, &conv.block, static_cast<int32_t>(length), segment, &failed);
      } else if (command == kLast) {
        rc = cciLu62Send(&conv.env, &conv.block, kAckLength, ack.data(), &failed);
      }
      ccxFreeMem(&conv.env, &conv.block, data);
      if (rc != 0) break;
    }
    // Not holding the send right, the release is abnormal either way; after the closing segment
    // the provider ends the conversation as the client did.
    cciLu62FreeConv(&conv.env, &conv.block, 0, closed ? 0 : CCI_FREE_ABEND);
  }
}

// Answers the segments of one plain connection, TCP or TLS, as the module's partner does: a
// ping is echoed, the last segment of a batch acknowledged.
template <typename Write>
void AnswerSegments(SegmentReader& reader, Write write_all) {
  const std::vector<unsigned char> ack = CommandSegment(kAckLength, kAck);
  uint32_t length = 0;
  while (const unsigned char* segment = reader.Next(&length)) {
    const unsigned char command = segment[kCommandOffset];
    bool ok = true;
    if (command == kPing) {
      ok = write_all(segment, length);
    } else if (command == kLast) {
      ok = write_all(ack.data(), ack.size());
    }
    if (!ok) break;
  }
}

// Answers one plain TCP connection the same way.
void ServeTcpConnection(int fd) {
  SegmentReader reader(fd);
  AnswerSegments(reader,
                 [fd](const unsigned char* data, std::size_t n) { return WriteAll(fd, data, n); });
  close(fd);
}

// Answers one plain TLS connection the same way.
void ServeTlsConnection(SSL_CTX* ctx, int fd) {
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1) {
    SSL_free(ssl);
    close(fd);
    return;
  }
  SegmentReader reader(fd, ssl);
  AnswerSegments(reader, [ssl](const unsigned char* data, std::size_t n) {
    return TlsWriteAll(ssl, data, n);
  });
  SSL_free(ssl);
  close(fd);
}

int ListenOnLoopback(uint16_t* port) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t address_length = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 64) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &address_length) != 0) {
    return -1;
  }
  *port = ntohs(address.sin_port);
  return listener;
}

void ServeTls(SSL_CTX* ctx, int listener) {
  for (;;) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    SetNoDelay(fd);
    ServeTlsConnection(ctx, fd);
  }
}

// Serves one plain set-up listener: connections one after another on each of its threads.
void ServeSetupTcp(int listener) {
  for (;;) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    SetNoDelay(fd);
    ServeTcpConnection(fd);
  }
}

bool WriteFileAtomically(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary);
    out << text;
    if (!out) return false;
  }
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

int RunPartner(const std::string& directory) {
  // The partner never outlives the benchmark, however that ends.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (!BindProvider(kTcpipLibrary)) return 2;

  uint16_t tcp_port = 0, tls_port = 0;
  const int listener = ListenOnLoopback(&tcp_port);
  const int tls_listener = ListenOnLoopback(&tls_port);
  SSL_CTX* ctx =
      TlsContext(directory + "/" + kServerLu + ".key", directory + "/" + kServerLu + ".crt");
  if (listener < 0 || tls_listener < 0 || ctx == nullptr) {
    std::perror("partner: plain TCP and TLS listeners");
    return 2;
  }

  // One thread for the plain conversation, one for the TLS one, and one for each of the
  // conversations that the set-up benchmarks run at once.
  for (int i = 0; i < 2 + kSetupThreads; ++i) std::thread(ServeConversations).detach();
  std::thread(ServeTls, ctx, tls_listener).detach();
  // The plain set-up rows' listeners, each with a thread for each connection at once.
  const std::string server_key = directory + "/" + kServerLu + ".key";
  const std::string server_cert = directory + "/" + kServerLu + ".crt";
  SSL_CTX* one_sided = SetupServerContext(server_key, server_cert, false);
  SSL_CTX* mutual = SetupServerContext(server_key, server_cert, true);
  uint16_t setup_ports[3] = {};
  int setup_listeners[3];
  for (int i = 0; i < 3; ++i) setup_listeners[i] = ListenOnLoopback(&setup_ports[i]);
  if (one_sided == nullptr || mutual == nullptr || setup_listeners[0] < 0 ||
      setup_listeners[1] < 0 || setup_listeners[2] < 0) {
    std::perror("partner: set-up listeners");
    return 2;
  }
  for (int i = 0; i < kSetupThreads; ++i) {
    std::thread(ServeSetupTcp, setup_listeners[0]).detach();
    std::thread(ServeTls, one_sided, setup_listeners[1]).detach();
    std::thread(ServeTls, mutual, setup_listeners[2]).detach();
  }
  if (!WriteFileAtomically(directory + "/" + kSetupPortsFile,
                           std::to_string(setup_ports[0]) + " " + std::to_string(setup_ports[1]) +
                               " " + std::to_string(setup_ports[2]) + "\n")) {
    std::perror("partner: port file");
    return 2;
  }
  if (!WriteFileAtomically(directory + "/" + kTlsPortFile, std::to_string(tls_port) + "\n") ||
      !WriteFileAtomically(directory + "/" + kTcpPortFile, std::to_string(tcp_port) + "\n")) {
    std::perror("partner: port file");
    return 2;
  }
  for (;;) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EINTR) continue;
      std::perror("partner: accept");
      return 2;
    }
    SetNoDelay(fd);
    ServeTcpConnection(fd);
  }
}

// ---- this side -------------------------------------------------------------------------------

struct Session {
  std::string directory;
  pid_t partner = -1;
  int tcp = -1;
  int tls_fd = -1;
  SSL_CTX* tls_ctx = nullptr;
  SSL* tls = nullptr;
  Conversation conv{true};
  Conversation tls_conv{true};
  bool allocated = false;
  bool tls_allocated = false;
  // The configuration file, with TLS off and on; the set-up benchmarks write the one they need.
  std::string config_path;
  std::string plain_config;
  std::string tls_config;
  bool tls_written = false;
  bool sessions_written = false;
  // The plain set-up rows: their ports (TCP, one-sided TLS, mutual TLS) and the client's
  // contexts, without and with a certificate of its own.
  int setup_ports[3] = {};
  SSL_CTX* setup_one_sided = nullptr;
  SSL_CTX* setup_mutual = nullptr;
};

Session& TheSession() {
  static Session session;
  return session;
}

bool FileExists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

bool PartnerAlive(pid_t partner) {
  int status = 0;
  return waitpid(partner, &status, WNOHANG) == 0;
}

// Waits, bounded, until the partner has published what the client needs.
bool AwaitPartner(const Session& session) {
  const std::string tcp_port = session.directory + "/" + kTcpPortFile;
  const std::string lu_address = session.directory + "/" + kServerLu + ".addr";
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  const std::string setup_ports = session.directory + "/" + kSetupPortsFile;
  while (!FileExists(tcp_port) || !FileExists(lu_address) || !FileExists(setup_ports)) {
    if (!PartnerAlive(session.partner)) {
      std::fprintf(stderr, "the partner ended during its start\n");
      return false;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "the partner did not start in time\n");
      return false;
    }
    std::this_thread::sleep_for(kStartPoll);
  }
  return true;
}

bool StartSession(const char* self) {
  Session& session = TheSession();
  char pattern[] = "/tmp/zepbench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    return false;
  }
  session.directory = pattern;
  // A key and certificate for each LU, and their pins.
  std::string tls_lines;
  for (const char* lu : {kServerLu, kClientLu}) {
    const std::string key = session.directory + "/" + lu + ".key";
    const std::string cert = session.directory + "/" + lu + ".crt";
    std::string pin, why;
    if (!cpictcp::MakeSelfSigned(lu, key, cert, 30, &pin, &why)) {
      std::fprintf(stderr, "%s\n", why.c_str());
      return false;
    }
    tls_lines += std::string("key ") + lu + " " + key + "\ncert " + lu + " " + cert + "\npin " +
                 lu + " sha256:" + pin + "\n";
  }
  std::ostringstream config;
  config << "# The benchmark's two LUs, both on loopback; the partner listens on any free port.\n"
         << "lu " << kServerLu << " 127.0.0.1:0\n"
         << "lu " << kClientLu << "\n"
         << "local " << kClientLu << "\n"
         << "rundir .\n"
         << "sidest " << kSymbolicDestination << " " << kServerLu << " #INTER " << kTpName << "\n"
         << tls_lines;
  // The first conversation over plain TCP; the file then turns TLS on for the second, which
  // the partner's listener, reading the file at each attach, takes over TLS too.
  session.plain_config = config.str() + "tls off\n";
  session.tls_config = config.str();
  session.config_path = session.directory + "/" + kConfigFile;
  const std::string& config_path = session.config_path;
  if (!WriteFileAtomically(config_path, session.plain_config)) {
    std::perror("configuration file");
    return false;
  }
  setenv(cpictcp::kConfigVariable, config_path.c_str(), 1);

  // The partner inherits the environment as it is now, and so speaks as the server LU.
  setenv(cpictcp::kLocalLuVariable, kServerLu, 1);
  const std::string flag = kPartnerFlag;
  char* arguments[] = {const_cast<char*>(self), const_cast<char*>(flag.c_str()),
                       const_cast<char*>(session.directory.c_str()), nullptr};
  const int spawned = posix_spawn(&session.partner, self, nullptr, nullptr, arguments, environ);
  setenv(cpictcp::kLocalLuVariable, kClientLu, 1);
  if (spawned != 0) {
    std::fprintf(stderr, "cannot start the partner: %s\n", std::strerror(spawned));
    return false;
  }
  if (!AwaitPartner(session)) return false;

  if (!BindProvider(kTcpipLibrary)) return false;
  cciChannelDef def = Channel();
  SetField(def.ConnectionName, kSymbolicDestination);
  uint32_t failed = 0;
  if (const uint32_t rc = cciLu62AllocConv(&session.conv.env, &def, &session.conv.block, &failed);
      rc != 0) {
    std::fprintf(stderr, "cciLu62AllocConv failed: 0x%08x %s %s\n", rc, session.conv.inserts.Text1,
                 session.conv.inserts.Text3);
    return false;
  }
  session.allocated = true;
  if (!WriteFileAtomically(config_path, session.tls_config)) {
    std::perror("configuration file");
    return false;
  }
  session.tls_written = true;
  if (const uint32_t rc =
          cciLu62AllocConv(&session.tls_conv.env, &def, &session.tls_conv.block, &failed);
      rc != 0) {
    std::fprintf(stderr, "cciLu62AllocConv over TLS failed: 0x%08x %s %s\n", rc,
                 session.tls_conv.inserts.Text1, session.tls_conv.inserts.Text3);
    return false;
  }
  session.tls_allocated = true;

  std::ifstream setup_ports(session.directory + "/" + kSetupPortsFile);
  setup_ports >> session.setup_ports[0] >> session.setup_ports[1] >> session.setup_ports[2];
  session.setup_one_sided = SSL_CTX_new(TLS_method());
  session.setup_mutual = TlsContext(session.directory + "/" + kClientLu + ".key",
                                    session.directory + "/" + kClientLu + ".crt");
  if (!setup_ports || session.setup_one_sided == nullptr || session.setup_mutual == nullptr) {
    std::fprintf(stderr, "plain set-up: no ports or no TLS context\n");
    return false;
  }
  SSL_CTX_set_min_proto_version(session.setup_one_sided, TLS1_3_VERSION);

  std::ifstream tls_port_file(session.directory + "/" + kTlsPortFile);
  int tls_port = 0;
  tls_port_file >> tls_port;
  session.tls_ctx = TlsContext(session.directory + "/" + kClientLu + ".key",
                               session.directory + "/" + kClientLu + ".crt");
  session.tls_fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in tls_address{};
  tls_address.sin_family = AF_INET;
  tls_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  tls_address.sin_port = htons(static_cast<uint16_t>(tls_port));
  if (session.tls_ctx == nullptr || session.tls_fd < 0 ||
      connect(session.tls_fd, reinterpret_cast<sockaddr*>(&tls_address), sizeof tls_address) != 0) {
    std::perror("plain TLS connect");
    return false;
  }
  SetNoDelay(session.tls_fd);
  session.tls = SSL_new(session.tls_ctx);
  if (session.tls == nullptr || SSL_set_fd(session.tls, session.tls_fd) != 1 ||
      SSL_connect(session.tls) != 1) {
    std::fprintf(stderr, "plain TLS handshake failed\n");
    return false;
  }

  std::ifstream port_file(session.directory + "/" + kTcpPortFile);
  int port = 0;
  port_file >> port;
  session.tcp = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (session.tcp < 0 ||
      connect(session.tcp, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("plain TCP connect");
    return false;
  }
  SetNoDelay(session.tcp);
  return true;
}

// Ends a conversation of the module that holds the send right: the closing segment, then the
// flush-release, which the provider sends together.
bool ModuleClose(Conversation& conv) {
  const std::vector<unsigned char> close = CommandSegment(kCloseLength, kClose);
  uint32_t failed = 0;
  const bool sent = cciLu62Send(&conv.env, &conv.block, kCloseLength, close.data(), &failed) == 0;
  return cciLu62FreeConv(&conv.env, &conv.block, 0, sent ? 0 : CCI_FREE_ABEND) == 0 && sent;
}

void EndSession() {
  Session& session = TheSession();
  if (session.allocated) ModuleClose(session.conv);
  if (session.tls_allocated) ModuleClose(session.tls_conv);
  if (session.tcp >= 0) close(session.tcp);
  SSL_free(session.tls);
  SSL_CTX_free(session.tls_ctx);
  SSL_CTX_free(session.setup_one_sided);
  SSL_CTX_free(session.setup_mutual);
  if (session.tls_fd >= 0) close(session.tls_fd);
  if (session.partner > 0) {
    kill(session.partner, SIGTERM);
    waitpid(session.partner, nullptr, 0);
  }
  if (!session.directory.empty()) {
    for (const std::string& name :
         {std::string(kConfigFile), std::string(kTcpPortFile), std::string(kTlsPortFile),
          std::string(kSetupPortsFile), std::string(kServerLu) + ".addr",
          std::string(kServerLu) + ".lock", std::string(kServerLu) + ".key",
          std::string(kServerLu) + ".crt", std::string(kClientLu) + ".key",
          std::string(kClientLu) + ".crt"}) {
      unlink((session.directory + "/" + name).c_str());
    }
    rmdir(session.directory.c_str());
  }
}

// The module's receive of one segment, which must be `length` bytes with `command`.
bool ModuleReceive(Conversation& conv, uint32_t length, unsigned char command) {
  uint32_t received = 0;
  void* data = nullptr;
  uint32_t failed = 0;
  if (cciLu62Receive(&conv.env, &conv.block, &received, &data, &failed) != 0) return false;
  const bool good =
      received == length && static_cast<const unsigned char*>(data)[kCommandOffset] == command;
  ccxFreeMem(&conv.env, &conv.block, data);
  return good;
}

void PingModule(benchmark::State& state, uint32_t size, bool tls) {
  Conversation& conv = tls ? TheSession().tls_conv : TheSession().conv;
  const std::vector<unsigned char> segment = CommandSegment(size, kPing);
  uint32_t failed = 0;
  for (auto _ : state) {
    if (cciLu62Send(&conv.env, &conv.block, static_cast<int32_t>(size), segment.data(), &failed) !=
            0 ||
        !ModuleReceive(conv, size, kPing)) {
      Fail(state, "module ping failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * 2 * int64_t{size});
}

// One segment out and its echo back, over the raw partner's plain or TLS connection.
template <typename Calls>
void PingRaw(benchmark::State& state, uint32_t size, const Calls& calls, const char* failure) {
  const std::vector<unsigned char> segment = CommandSegment(size, kPing);
  std::vector<unsigned char> reply(size);
  for (auto _ : state) {
    if (!calls.Write(segment.data(), size) || !calls.Read(reply.data(), size) ||
        reply[kCommandOffset] != kPing) {
      Fail(state, failure);
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * 2 * int64_t{size});
}

void PingTcp(benchmark::State& state, uint32_t size) {
  PingRaw(state, size, TcpCalls{TheSession().tcp}, "TCP ping failed");
}

void PingTls(benchmark::State& state, uint32_t size) {
  PingRaw(state, size, TlsCalls{TheSession().tls}, "TLS ping failed");
}

// One iteration of a stream: `batch` segments, the last of which asks for the acknowledgement.
struct Stream {
  explicit Stream(uint32_t size)
      : segment(CommandSegment(size, kStream)),
        last(CommandSegment(size, kLast)),
        batch(BatchSegments(size)) {}
  const std::vector<unsigned char> segment;
  const std::vector<unsigned char> last;
  const uint32_t batch;
};

void CountStream(benchmark::State& state, const Stream& stream, uint32_t size) {
  state.counters["segments"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * stream.batch, benchmark::Counter::kIsRate);
  state.SetBytesProcessed(state.iterations() * int64_t{stream.batch} * size);
}

void StreamModule(benchmark::State& state, uint32_t size, bool tls) {
  Conversation& conv = tls ? TheSession().tls_conv : TheSession().conv;
  const Stream stream(size);
  uint32_t failed = 0;
  for (auto _ : state) {
    uint32_t rc = 0;
    for (uint32_t i = 0; i + 1 < stream.batch && rc == 0; ++i) {
      rc = cciLu62Send(&conv.env, &conv.block, static_cast<int32_t>(size), stream.segment.data(),
                       &failed);
    }
    // The receive hands over the turn with the last segment, and the acknowledgement comes back.
    if (rc != 0 ||
        cciLu62Send(&conv.env, &conv.block, static_cast<int32_t>(size), stream.last.data(),
                    &failed) != 0 ||
        !ModuleReceive(conv, kAckLength, kAck)) {
      Fail(state, "module stream failed");
      break;
    }
  }
  CountStream(state, stream, size);
}

void StreamTcp(benchmark::State& state, uint32_t size) {
  const int fd = TheSession().tcp;
  const Stream stream(size);
  unsigned char ack[kAckLength];
  for (auto _ : state) {
    bool ok = true;
    for (uint32_t i = 0; i + 1 < stream.batch && ok; ++i) {
      ok = WriteAll(fd, stream.segment.data(), size);
    }
    if (!ok || !WriteAll(fd, stream.last.data(), size) || !ReadAll(fd, ack, sizeof ack) ||
        ack[kCommandOffset] != kAck) {
      Fail(state, "TCP stream failed");
      break;
    }
  }
  CountStream(state, stream, size);
}

// A stream whose segments are gathered into writes of up to 64 KiB, as the TCP/IP provider
// gathers its records, over the raw partner's plain or TLS connection.
template <typename Calls>
void StreamGathered(benchmark::State& state, uint32_t size, const Calls& calls,
                    const char* failure) {
  const Stream stream(size);
  std::vector<unsigned char> out;
  out.reserve(kWriteGather);
  unsigned char ack[kAckLength];
  for (auto _ : state) {
    bool ok = true;
    for (uint32_t i = 0; i < stream.batch && ok; ++i) {
      const std::vector<unsigned char>& next = i + 1 < stream.batch ? stream.segment : stream.last;
      if (out.size() + size > kWriteGather) {
        ok = calls.Write(out.data(), out.size());
        out.clear();
      }
      out.insert(out.end(), next.begin(), next.end());
    }
    ok = ok && calls.Write(out.data(), out.size());
    out.clear();
    if (!ok || !calls.Read(ack, sizeof ack) || ack[kCommandOffset] != kAck) {
      Fail(state, failure);
      break;
    }
  }
  CountStream(state, stream, size);
}

// The same stream over plain TCP, gathered: what is left between this and the module's figure is
// the cost per segment rather than the number of system calls.
void StreamTcpBatched(benchmark::State& state, uint32_t size) {
  StreamGathered(state, size, TcpCalls{TheSession().tcp}, "TCP stream failed");
}

// Turns TLS on or off, and kept sessions, for the conversations allocated from now on, in both
// processes: the partner's listener takes the file as it is at each attach. Existing
// conversations keep theirs.
bool UseConfig(bool tls, bool sessions) {
  Session& session = TheSession();
  if (session.tls_written == tls && session.sessions_written == sessions) return true;
  std::string text = tls ? session.tls_config : session.plain_config;
  if (sessions) text += kSessionsStatement;
  if (!WriteFileAtomically(session.config_path, text)) return false;
  session.tls_written = tls;
  session.sessions_written = sessions;
  return true;
}

// Conversation set-up: allocation, one 256-byte round trip and release, one after another on
// each thread; with Threads(n), n conversations are being set up at once. Over TLS each
// allocation after the first resumes the TLS session of one before. With sessions, a
// conversation runs over the connection of one that has ended, kept by both providers.
void SetupModule(benchmark::State& state, bool tls, bool sessions) {
  if (state.thread_index() == 0 && !UseConfig(tls, sessions)) {
    Fail(state, "configuration file");
    return;
  }
  cciChannelDef def = Channel();
  SetField(def.ConnectionName, kSymbolicDestination);
  const std::vector<unsigned char> segment = CommandSegment(kSetupBytes, kPing);
  for (auto _ : state) {
    Conversation conv(true);
    uint32_t failed = 0;
    if (const uint32_t rc = cciLu62AllocConv(&conv.env, &def, &conv.block, &failed); rc != 0) {
      Fail(state,
           "module set-up: allocation failed: " + std::to_string(rc) + " " + conv.inserts.Text3);
      break;
    }
    if (cciLu62Send(&conv.env, &conv.block, kSetupBytes, segment.data(), &failed) != 0 ||
        !ModuleReceive(conv, kSetupBytes, kPing) || !ModuleClose(conv)) {
      Fail(state, "module set-up failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

enum class PlainSetup { kTcp, kTlsOneSided, kTlsMutual };

// The plain rows beside the module's set-up: connect, one 256-byte round trip and close, over
// TCP, or over TLS with the server's certificate only or both sides', each connection's
// handshake a full one or (resumed) resuming the session of the one before on its thread.
void SetupPlain(benchmark::State& state, PlainSetup kind, bool resumed) {
  const Session& session = TheSession();
  const int index = kind == PlainSetup::kTcp ? 0 : kind == PlainSetup::kTlsOneSided ? 1 : 2;
  SSL_CTX* ctx = kind == PlainSetup::kTlsOneSided ? session.setup_one_sided : session.setup_mutual;
  const std::vector<unsigned char> segment = CommandSegment(kSetupBytes, kPing);
  std::vector<unsigned char> echo(kSetupBytes);
  SSL_SESSION* last = nullptr;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(session.setup_ports[index]));
  for (auto _ : state) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      if (fd >= 0) close(fd);
      Fail(state, "plain set-up: connect failed");
      break;
    }
    SetNoDelay(fd);
    bool ok = true;
    if (kind == PlainSetup::kTcp) {
      ok = WriteAll(fd, segment.data(), segment.size()) && ReadAll(fd, echo.data(), echo.size());
    } else {
      SSL* ssl = SSL_new(ctx);
      ok = ssl != nullptr && SSL_set_fd(ssl, fd) == 1;
      if (ok && resumed && last != nullptr) SSL_set_session(ssl, last);
      ok = ok && SSL_connect(ssl) == 1 && TlsWriteAll(ssl, segment.data(), segment.size()) &&
           TlsReadAll(ssl, echo.data(), echo.size());
      if (ok && resumed) {
        // The server's ticket came before its echo: the session to resume next time.
        SSL_SESSION_free(last);
        last = SSL_get1_session(ssl);
      }
      if (ssl != nullptr) SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    close(fd);
    if (!ok || echo[kCommandOffset] != kPing) {
      Fail(state, "plain set-up failed");
      break;
    }
  }
  SSL_SESSION_free(last);
  state.SetItemsProcessed(state.iterations());
}

// The same over plain TLS, gathered the same way.
void StreamTlsBatched(benchmark::State& state, uint32_t size) {
  StreamGathered(state, size, TlsCalls{TheSession().tls}, "TLS stream failed");
}

// A fixed number of iterations per benchmark (0: Google Benchmark chooses), so that a profile or
// a system-call count can be divided by it.
int64_t fixed_iterations = 0;

void RegisterAll() {
  const auto fix = [](benchmark::internal::Benchmark* b) {
    if (fixed_iterations > 0) b->Iterations(fixed_iterations);
  };
  for (const uint32_t size : kSizes) {
    const std::string suffix = "/bytes:" + std::to_string(size);
    benchmark::RegisterBenchmark(("tcpip/ping/tcp" + suffix).c_str(), PingTcp, size)
        ->UseRealTime()
        ->Apply(fix);
    benchmark::RegisterBenchmark(("tcpip/ping/module" + suffix).c_str(), PingModule, size, false)
        ->UseRealTime()
        ->Apply(fix);
    benchmark::RegisterBenchmark(("tcpip/ping/tls" + suffix).c_str(), PingTls, size)
        ->UseRealTime()
        ->Apply(fix);
    benchmark::RegisterBenchmark(("tcpip/ping/module_tls" + suffix).c_str(), PingModule, size, true)
        ->UseRealTime()
        ->Apply(fix);
  }
  // One conversation at a time, then kSetupThreads at once; TLS on and off; each conversation
  // on a connection of its own, and on kept sessions.
  for (const bool sessions : {false, true}) {
    for (const bool tls : {false, true}) {
      const std::string name =
          std::string("tcpip/setup/module") + (sessions ? "_sessions" : "") + (tls ? "_tls" : "");
      benchmark::RegisterBenchmark(name.c_str(), SetupModule, tls, sessions)
          ->UseRealTime()
          ->Apply(fix);
      benchmark::RegisterBenchmark(name.c_str(), SetupModule, tls, sessions)
          ->Threads(kSetupThreads)
          ->UseRealTime()
          ->Apply(fix);
    }
  }
  // The plain rows to hold the set-up against, one at a time and kSetupThreads at once.
  const struct {
    const char* name;
    PlainSetup kind;
    bool resumed;
  } kPlainSetups[] = {
      {"tcpip/setup/tcp", PlainSetup::kTcp, false},
      {"tcpip/setup/tls_one_sided", PlainSetup::kTlsOneSided, false},
      {"tcpip/setup/tls_one_sided_resumed", PlainSetup::kTlsOneSided, true},
      {"tcpip/setup/tls_mutual", PlainSetup::kTlsMutual, false},
      {"tcpip/setup/tls_mutual_resumed", PlainSetup::kTlsMutual, true},
  };
  for (const auto& plain : kPlainSetups) {
    for (const int threads : {1, kSetupThreads}) {
      benchmark::RegisterBenchmark(plain.name, SetupPlain, plain.kind, plain.resumed)
          ->Threads(threads)
          ->UseRealTime()
          ->Apply(fix);
    }
  }
  for (const uint32_t size : kSizes) {
    const std::string suffix = "/bytes:" + std::to_string(size);
    benchmark::RegisterBenchmark(("tcpip/stream/tcp" + suffix).c_str(), StreamTcp, size)
        ->UseRealTime()
        ->Apply(fix);
    benchmark::RegisterBenchmark(("tcpip/stream/module" + suffix).c_str(), StreamModule, size,
                                 false)
        ->UseRealTime()
        ->Apply(fix);
    benchmark::RegisterBenchmark(("tcpip/stream/tcp_batched" + suffix).c_str(), StreamTcpBatched,
                                 size)
        ->UseRealTime()
        ->Apply(fix);
    benchmark::RegisterBenchmark(("tcpip/stream/tls_batched" + suffix).c_str(), StreamTlsBatched,
                                 size)
        ->UseRealTime()
        ->Apply(fix);
    benchmark::RegisterBenchmark(("tcpip/stream/module_tls" + suffix).c_str(), StreamModule, size,
                                 true)
        ->UseRealTime()
        ->Apply(fix);
  }
}

}  // namespace
}  // namespace zepbench

int main(int argc, char** argv) {
  using namespace zepbench;
  if (argc == 3 && std::strcmp(argv[1], kPartnerFlag) == 0) return RunPartner(argv[2]);

  benchmark::Initialize(&argc, argv);
  constexpr char kIterationsFlag[] = "--zep_iterations=";
  if (argc == 2 && std::strncmp(argv[1], kIterationsFlag, sizeof kIterationsFlag - 1) == 0) {
    fixed_iterations = std::atoll(argv[1] + sizeof kIterationsFlag - 1);
    argc = 1;
  }
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The partner is this very program, found the way the system started it.
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) {
    std::perror("readlink /proc/self/exe");
    return 1;
  }
  self[length] = '\0';
  const bool started = StartSession(self);
  if (started) {
    RegisterAll();
    benchmark::RunSpecifiedBenchmarks();
  }
  EndSession();
  benchmark::Shutdown();
  return started && !AnyFailure() ? 0 : 1;
}
