// The TLS engine through OpenSSL's libssl, over a BIO of our own that reads from the engine's
// received bytes and writes to its output: the library never sees a socket.
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "posix/tcp_openssl.h"
#include "tcp_seam.h"
#include "tcp_tls.h"

namespace cpictcp {

class TlsContext {
 public:
  SSL_CTX* ctx = nullptr;
};

class TlsTicket {
 public:
  ~TlsTicket() { SSL_SESSION_free(session); }
  SSL_SESSION* session = nullptr;
};

void TlsContextDeleter::operator()(TlsContext* context) const {
  if (context == nullptr) return;
  SSL_CTX_free(context->ctx);
  delete context;
}

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
// Room for the received bytes: during the handshake one whole record (the largest a partner may
// send: 16 KiB of data, 256 bytes of expansion and the 5-byte header) and then, on the data path,
// what one read from the socket takes in: a whole 64 KiB send buffer of the provider with the
// records' overhead.
constexpr std::size_t kRecordRoom = 16384 + 256 + 5;
constexpr std::size_t kDataRoom = std::size_t{80} * 1024;
// What the first output takes before it grows: a handshake flight with a certificate chain.
constexpr std::size_t kFirstOutput = std::size_t{4} * 1024;

// The partner's certificate is checked by the caller against the configuration, not by the
// library against a trust store: a self-signed certificate pinned in the file is the common case.
int AcceptAnyChain(int, X509_STORE_CTX*) {
  return 1;
}

std::string Hex(const unsigned char* data, std::size_t length) {
  std::string text;
  for (std::size_t i = 0; i < length; ++i) {
    text.push_back(kHexDigits[data[i] >> 4]);
    text.push_back(kHexDigits[data[i] & 0xF]);
  }
  return text;
}

bool HashCertificate(X509* certificate, unsigned char out[kCertificateHashLength]) {
  unsigned int length = 0;
  return X509_digest(certificate, EVP_sha256(), out, &length) == 1 &&
         length == kCertificateHashLength;
}

int NoPassphrase(char*, int, int, void*) {
  return 0;
}

// The key from a file that only its owner may read (a key owned by root may be readable by its
// group as well, as for a group of services); null and *why otherwise.
EVP_PKEY* ReadPrivateKey(const std::string& key_file, std::string* why) {
  const int fd = open(key_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *why = key_file + ": " + SeamErrorText(errno);
    return nullptr;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    *why = key_file + ": not a regular file";
    close(fd);
    return nullptr;
  }
  const mode_t forbidden = info.st_uid == 0 ? (S_IWGRP | S_IXGRP | S_IRWXO) : (S_IRWXG | S_IRWXO);
  if ((info.st_mode & forbidden) != 0) {
    char mode[8];
    (void)std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    *why = key_file + ": the private key may be read by other users (mode " + mode +
           "); make it its owner's alone (chmod 600)";
    close(fd);
    return nullptr;
  }
  std::FILE* file = fdopen(fd, "r");
  if (file == nullptr) {
    *why = key_file + ": " + SeamErrorText(errno);
    close(fd);
    return nullptr;
  }
  EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, NoPassphrase, nullptr);
  (void)std::fclose(file);  // only read from: closing it cannot lose anything
  if (key == nullptr) {
    *why = LastError(key_file.c_str()) + " (a key protected by a passphrase cannot be used)";
  }
  return key;
}

// A byte queue: bytes appended at the end, taken from the start. Memory comes without
// exceptions, since the library calls in through C.
class Bytes {
 public:
  ~Bytes() { delete[] data_; }
  std::size_t size() const { return end_ - start_; }
  const unsigned char* begin() const { return data_ + start_; }
  void Drop(std::size_t count) {
    start_ += count < size() ? count : size();
    if (start_ == end_) start_ = end_ = 0;
  }
  void Added(std::size_t count) { end_ += count; }

  // The free room of a queue that holds at most capacity bytes: empty once it holds that many.
  // The bytes are moved to the front when less than a record would fit behind them.
  std::span<unsigned char> Tail(std::size_t capacity) {
    if (capacity_ < capacity && !Resize(capacity)) return {};
    if (start_ > 0 && capacity_ - end_ < kRecordRoom) Compact();
    const std::size_t limit = capacity < capacity_ ? capacity : capacity_;
    if (end_ >= limit) return {};
    return {data_ + end_, limit - end_};
  }
  // Room for want more bytes, the memory grown as it takes; empty when memory ran out.
  std::span<unsigned char> Reserve(std::size_t want) {
    if (capacity_ - end_ < want && start_ > 0) Compact();
    if (capacity_ - end_ < want) {
      std::size_t grown = capacity_ > 0 ? capacity_ : kFirstOutput;
      while (grown - size() < want) grown *= 2;
      if (!Resize(grown)) return {};
    }
    return {data_ + end_, capacity_ - end_};
  }

 private:
  void Compact() {
    std::memmove(data_, data_ + start_, size());
    end_ -= start_;
    start_ = 0;
  }
  bool Resize(std::size_t capacity) {
    auto* bigger = new (std::nothrow) unsigned char[capacity];
    if (bigger == nullptr) return false;
    if (size() > 0) std::memcpy(bigger, data_ + start_, size());
    delete[] data_;
    data_ = bigger;
    end_ = size();
    start_ = 0;
    capacity_ = capacity;
    return true;
  }

  unsigned char* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

class OpenSslEngine final : public TlsEngine {
 public:
  OpenSslEngine(const TlsContextPtr& context) : context_(context) {}
  ~OpenSslEngine() override { SSL_free(ssl_); }
  OpenSslEngine(const OpenSslEngine&) = delete;
  OpenSslEngine& operator=(const OpenSslEngine&) = delete;

  bool Start(TlsRole role, const TlsTicketPtr& ticket, std::string* why);

  std::span<unsigned char> ReceiveRoom() override {
    // The handshake's records one at a time; the data path as much as one read brings.
    return received_.Tail(established_ ? kDataRoom : kRecordRoom);
  }
  void Received(std::size_t count) override { received_.Added(count); }
  std::span<const unsigned char> Output() const override {
    return {output_.begin(), output_.size()};
  }
  void Sent(std::size_t count) override { output_.Drop(count); }

  TlsStep Handshake() override;
  TlsStep Decrypt(void* data, std::size_t room, std::size_t* got) override;
  bool Encrypt(const void* data, std::size_t length) override;
  void Close() override;
  std::size_t Buffered() const override {
    const int pending = SSL_pending(ssl_);
    return received_.size() + (pending > 0 ? static_cast<std::size_t>(pending) : 0);
  }

  bool PeerDigest(unsigned char digest[kCertificateHashLength]) const override;
  bool Resumed() const override { return SSL_session_reused(ssl_) == 1; }
  TlsTicketPtr Ticket() const override;
  bool PeerSignedBy(const std::string& ca_file, const std::string& name,
                    std::string* why) const override;
  const std::string& Failure() const override { return failure_; }

 private:
  friend int EngineRead(BIO* bio, char* data, int length);
  friend int EngineWrite(BIO* bio, const char* data, int length);

  // The answer when the library wants more than it has: the output first, if there is any.
  TlsStep Wants() const { return output_.size() > 0 ? TlsStep::kWantWrite : TlsStep::kWantRead; }
  TlsStep Fail(std::string why) {
    failure_ = std::move(why);
    failed_ = true;
    return TlsStep::kFailed;
  }

  TlsContextPtr context_;  // the library's context outlives the session made from it
  SSL* ssl_ = nullptr;
  Bytes received_;
  Bytes output_;
  bool established_ = false;
  bool failed_ = false;
  bool closed_ = false;
  std::string failure_;
};

// The BIO's read: the received bytes, or "try again" when there are none yet.
int EngineRead(BIO* bio, char* data, int length) {
  auto* engine = static_cast<OpenSslEngine*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const std::size_t count = engine->received_.size() < static_cast<std::size_t>(length)
                                ? engine->received_.size()
                                : static_cast<std::size_t>(length);
  if (count == 0) {
    BIO_set_retry_read(bio);
    return -1;
  }
  std::memcpy(data, engine->received_.begin(), count);
  engine->received_.Drop(count);
  return static_cast<int>(count);
}

// The BIO's write: always all of it, into the output, unless memory ran out.
int EngineWrite(BIO* bio, const char* data, int length) {
  auto* engine = static_cast<OpenSslEngine*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (length <= 0) return 0;
  const auto count = static_cast<std::size_t>(length);
  const std::span<unsigned char> room = engine->output_.Reserve(count);
  if (room.size() < count) return -1;
  std::memcpy(room.data(), data, count);
  engine->output_.Added(count);
  return length;
}

long EngineControl(BIO*, int command, long, void*) {
  // A flush has nothing to do: the driver sends the output. Every other request is one this
  // BIO does not answer.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int EngineCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// The method lives as long as the process: every engine's BIO uses it.
const BIO_METHOD* EngineMethod() {
  static const BIO_METHOD* method = [] {
    BIO_METHOD* own = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "cpictcp engine");
    if (own == nullptr) return static_cast<const BIO_METHOD*>(nullptr);
    BIO_meth_set_read(own, EngineRead);
    BIO_meth_set_write(own, EngineWrite);
    BIO_meth_set_ctrl(own, EngineControl);
    BIO_meth_set_create(own, EngineCreate);
    return static_cast<const BIO_METHOD*>(own);
  }();
  return method;
}

bool OpenSslEngine::Start(TlsRole role, const TlsTicketPtr& ticket, std::string* why) {
  ERR_clear_error();
  ssl_ = SSL_new(context_->ctx);
  const BIO_METHOD* method = EngineMethod();
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (ssl_ == nullptr || bio == nullptr) {
    BIO_free(bio);
    *why = LastError("TLS session");
    return false;
  }
  BIO_set_data(bio, this);
  // One BIO both ways; the session takes its one reference.
  SSL_set_bio(ssl_, bio, bio);
  if (role == TlsRole::kServer) {
    SSL_set_accept_state(ssl_);
  } else {
    SSL_set_connect_state(ssl_);
    if (ticket != nullptr) {
      // Each connection resumes from a copy of its own: the library updates the session it was
      // given when the partner's next ticket arrives, and one kept session shared by
      // conversations on several threads would be changed under the others.
      SSL_SESSION* copy = SSL_SESSION_dup(ticket->session);
      if (copy != nullptr) {
        SSL_set_session(ssl_, copy);
        SSL_SESSION_free(copy);
      }
    }
  }
  ERR_clear_error();
  return true;
}

TlsStep OpenSslEngine::Handshake() {
  if (failed_) return TlsStep::kFailed;
  if (!established_) {
    ERR_clear_error();
    const int rc = SSL_do_handshake(ssl_);
    if (rc != 1) {
      const int code = SSL_get_error(ssl_, rc);
      if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) return Wants();
      if (code == SSL_ERROR_ZERO_RETURN) {
        ERR_clear_error();
        failure_ = "the partner closed the connection during the TLS handshake";
        return TlsStep::kClosed;
      }
      return Fail(LastError("TLS handshake"));
    }
    established_ = true;
  }
  return output_.size() > 0 ? TlsStep::kWantWrite : TlsStep::kDone;
}

TlsStep OpenSslEngine::Decrypt(void* data, std::size_t room, std::size_t* got) {
  *got = 0;
  if (failed_) return TlsStep::kFailed;
  ERR_clear_error();
  const int n = SSL_read(ssl_, data, static_cast<int>(room < INT_MAX ? room : INT_MAX));
  if (n > 0) {
    *got = static_cast<std::size_t>(n);
    return TlsStep::kDone;
  }
  const int code = SSL_get_error(ssl_, n);
  if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) return Wants();
  if (code == SSL_ERROR_ZERO_RETURN) {
    ERR_clear_error();
    return TlsStep::kClosed;
  }
  return Fail(LastError("TLS"));
}

bool OpenSslEngine::Encrypt(const void* data, std::size_t length) {
  if (failed_) return false;
  const auto* p = static_cast<const unsigned char*>(data);
  while (length > 0) {
    ERR_clear_error();
    const int chunk = static_cast<int>(length < INT_MAX ? length : INT_MAX);
    // The BIO takes every byte, so a write is whole or fails.
    const int n = SSL_write(ssl_, p, chunk);
    if (n <= 0) {
      Fail(LastError("TLS"));
      return false;
    }
    p += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

void OpenSslEngine::Close() {
  if (closed_ || failed_ || !established_) return;
  closed_ = true;
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

bool OpenSslEngine::PeerDigest(unsigned char digest[kCertificateHashLength]) const {
  X509* peer = SSL_get0_peer_certificate(ssl_);
  return peer != nullptr && HashCertificate(peer, digest);
}

TlsTicketPtr OpenSslEngine::Ticket() const {
  SSL_SESSION* kept = SSL_get1_session(ssl_);
  if (kept == nullptr) return nullptr;
  if (SSL_SESSION_is_resumable(kept) != 1) {
    SSL_SESSION_free(kept);
    return nullptr;
  }
  auto ticket = std::make_shared<TlsTicket>();
  ticket->session = kept;
  return ticket;
}

bool OpenSslEngine::PeerSignedBy(const std::string& ca_file, const std::string& name,
                                 std::string* why) const {
  ERR_clear_error();
  X509* peer = SSL_get0_peer_certificate(ssl_);
  X509_STORE* store = X509_STORE_new();
  X509_STORE_CTX* check = X509_STORE_CTX_new();
  bool ok = false;
  if (peer == nullptr || store == nullptr || check == nullptr) {
    *why = "no certificate to check";
  } else if (X509_STORE_load_file(store, ca_file.c_str()) != 1) {
    *why = LastError(ca_file.c_str());
  } else if (X509_STORE_CTX_init(check, store, peer, SSL_get_peer_cert_chain(ssl_)) != 1 ||
             // A certificate for TLS, and for the side the partner is on.
             X509_STORE_CTX_set_purpose(check, SSL_is_server(ssl_) == 1
                                                   ? X509_PURPOSE_SSL_CLIENT
                                                   : X509_PURPOSE_SSL_SERVER) != 1) {
    *why = LastError("certificate check");
  } else if (X509_verify_cert(check) != 1) {
    *why = std::string("certificate not signed by ") + ca_file + ": " +
           X509_verify_cert_error_string(X509_STORE_CTX_get_error(check));
  } else if (X509_check_host(peer, name.data(), name.size(), X509_CHECK_FLAG_NO_WILDCARDS,
                             nullptr) != 1) {
    // Exactly the LU's name: a wildcard certificate would stand for LUs nobody chose.
    *why = "certificate does not name " + name;
  } else {
    ok = true;
  }
  X509_STORE_CTX_free(check);
  X509_STORE_free(store);
  ERR_clear_error();
  return ok;
}

}  // namespace

bool SeamTlsAvailable() {
  return true;
}

// Sessions the accepting side keeps for resumption, at most; the oldest go first.
constexpr long kSessionCacheSize = 1024;

TlsContextPtr SeamTlsContext(const std::string& key_file, const std::string& cert_file,
                             std::string* why) {
  StartOpenSsl();
  ERR_clear_error();
  TlsContextPtr context(new TlsContext, TlsContextDeleter{});
  context->ctx = SSL_CTX_new(TLS_method());
  SSL_CTX* ctx = context->ctx;
  if (ctx == nullptr) {
    *why = LastError("TLS context");
    return nullptr;
  }
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    *why = LastError("TLS context");
    return nullptr;
  }
  // One ticket per session, kept by the client in memory (the caller's), so that its next
  // conversation with the same partner resumes rather than repeats the key exchange and the
  // signatures. The server keeps the sessions in a cache of its own, bounded, and the ticket only
  // names one: a resumed handshake finds the partner's certificate as it was decoded when the
  // session was made, instead of decoding it again from a ticket that carries it.
  SSL_CTX_set_num_tickets(ctx, 1);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
  SSL_CTX_sess_set_cache_size(ctx, kSessionCacheSize);
  // A session resumed here was made with this context: its ticket keys are its own.
  static constexpr unsigned char kSessionContext[] = "cpictcp";
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, AcceptAnyChain);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1) {
    *why = LastError(cert_file.c_str());
    return nullptr;
  }
  // A key behind a passphrase is refused rather than asked for on the host's terminal.
  SSL_CTX_set_default_passwd_cb(ctx, NoPassphrase);
  EVP_PKEY* key = ReadPrivateKey(key_file, why);
  if (key == nullptr) return nullptr;
  const int used = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  if (used != 1) {
    *why = LastError(key_file.c_str());
    return nullptr;
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    *why = key_file + " is not the key of " + cert_file;
    ERR_clear_error();
    return nullptr;
  }
  return context;
}

TlsEnginePtr SeamTlsEngine(const TlsContextPtr& context, TlsRole role, const TlsTicketPtr& ticket,
                           std::string* why) {
  auto* engine = new (std::nothrow) OpenSslEngine(context);
  if (engine == nullptr) {
    *why = "TLS session: out of memory";
    return nullptr;
  }
  TlsEnginePtr owned(engine);
  if (!engine->Start(role, ticket, why)) return nullptr;
  return owned;
}

bool SeamTlsCertificatePin(const std::string& cert_file, std::string* pin, std::string* why) {
  StartOpenSsl();
  std::FILE* file = std::fopen(cert_file.c_str(), "r");
  if (file == nullptr) {
    *why = cert_file + ": " + SeamErrorText(errno);
    return false;
  }
  X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
  (void)std::fclose(file);  // only read from: closing it cannot lose anything
  unsigned char hash[kCertificateHashLength];
  const bool ok = certificate != nullptr && HashCertificate(certificate, hash);
  X509_free(certificate);
  if (!ok) {
    *why = LastError(cert_file.c_str());
    return false;
  }
  *pin = Hex(hash, sizeof hash);
  return true;
}

}  // namespace cpictcp
