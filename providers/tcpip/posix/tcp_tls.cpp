// TLS through OpenSSL's libssl.
#include "tcp_tls.h"
#include "posix/tcp_openssl.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>

namespace cpictcp {

class TlsContext {
 public:
  SSL_CTX* ctx = nullptr;
};

class TlsSession {
 public:
  SSL* ssl = nullptr;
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

void TlsSessionDeleter::operator()(TlsSession* session) const {
  if (session == nullptr) return;
  SSL_free(session->ssl);
  delete session;
}

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
// What one read takes in, and what one write gathers: a whole 64 KiB send buffer of the
// provider with the records' overhead.
constexpr int kTlsBufferSize = 80 * 1024;

// The library's last error as text, with the queue emptied so that it cannot mislead a later call.
std::string LastError(const char* what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  char text[256] = "no detail";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  return std::string(what) + ": " + text;
}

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

// A file of our own: created new (an existing file or a link at the name is refused), with
// the given permissions.
std::FILE* CreateNew(const std::string& path, mode_t mode, std::string* why) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    *why = path + ": " + std::strerror(errno);
    return nullptr;
  }
  std::FILE* file = fdopen(fd, "w");
  if (file == nullptr) {
    *why = path + ": " + std::strerror(errno);
    close(fd);
  }
  return file;
}

// The library's socket BIO writes with write(), and a write to a connection the partner has
// reset raises SIGPIPE, which ends the process. This one writes with MSG_NOSIGNAL and is the
// library's own in everything else.
int WriteNoSignal(BIO* bio, const char* data, int length) {
  int fd = -1;
  BIO_get_fd(bio, &fd);
  errno = 0;
  const ssize_t n = send(fd, data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
  BIO_clear_retry_flags(bio);
  if (n <= 0 && BIO_sock_should_retry(static_cast<int>(n))) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

// The time a read or write of the session has left.
class Deadline {
 public:
  explicit Deadline(int timeout_ms)
      : forever_(timeout_ms == kWaitForever),
        end_(std::chrono::steady_clock::now() +
             std::chrono::milliseconds(forever_ ? 0 : timeout_ms)) {}
  // Milliseconds for poll: -1 without a limit, 0 once the time is up.
  int Left() const {
    if (forever_) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end_ - std::chrono::steady_clock::now())
                          .count();
    return left <= 0 ? 0 : static_cast<int>(left < INT_MAX ? left : INT_MAX);
  }

 private:
  bool forever_;
  std::chrono::steady_clock::time_point end_;
};

// Waits until the socket can do what the library asked for (code: SSL_ERROR_WANT_READ or
// _WRITE): 1 when it can, 0 when the deadline passed first, -1 with errno when poll failed.
int WaitForSession(SSL* ssl, int code, const Deadline& deadline) {
  pollfd p{SSL_get_fd(ssl), static_cast<short>(code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
  for (;;) {
    const int left = deadline.Left();
    if (left == 0) return 0;
    const int ready = poll(&p, 1, left);
    if (ready > 0) return 1;
    if (ready < 0 && errno != EINTR) return -1;
  }
}

int NoPassphrase(char*, int, int, void*) {
  return 0;
}

// The key from a file that only its owner may read (a key owned by root may be readable by its
// group as well, as for a group of services); null and *why otherwise.
EVP_PKEY* ReadPrivateKey(const std::string& key_file, std::string* why) {
  const int fd = open(key_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *why = key_file + ": " + std::strerror(errno);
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
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    *why = key_file + ": the private key may be read by other users (mode " + mode +
           "); make it its owner's alone (chmod 600)";
    close(fd);
    return nullptr;
  }
  std::FILE* file = fdopen(fd, "r");
  if (file == nullptr) {
    *why = key_file + ": " + std::strerror(errno);
    close(fd);
    return nullptr;
  }
  EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, NoPassphrase, nullptr);
  std::fclose(file);
  if (key == nullptr) {
    *why = LastError(key_file.c_str()) + " (a key protected by a passphrase cannot be used)";
  }
  return key;
}

const BIO_METHOD* SocketMethod() {
  static const BIO_METHOD* method = [] {
    const BIO_METHOD* base = BIO_s_socket();
    BIO_METHOD* own = BIO_meth_new(BIO_TYPE_SOCKET, "cpictcp socket");
    if (own == nullptr) return base;
    BIO_meth_set_write(own, WriteNoSignal);
    BIO_meth_set_read(own, BIO_meth_get_read(base));
    BIO_meth_set_puts(own, BIO_meth_get_puts(base));
    BIO_meth_set_ctrl(own, BIO_meth_get_ctrl(base));
    BIO_meth_set_create(own, BIO_meth_get_create(base));
    BIO_meth_set_destroy(own, BIO_meth_get_destroy(base));
    return static_cast<const BIO_METHOD*>(own);
  }();
  return method;
}

}  // namespace

bool SeamTlsAvailable() {
  return true;
}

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
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  // One ticket per session, kept by the client in memory (the caller's), so that its next
  // conversation with the same partner resumes rather than repeats the key exchange and the
  // signatures. The tickets are stateless: the server keeps nothing per session.
  SSL_CTX_set_num_tickets(ctx, 1);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // A session resumed here was made with this context: its ticket keys are its own.
  static constexpr unsigned char kSessionContext[] = "cpictcp";
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, AcceptAnyChain);
  // Read as much as has arrived in one call, as the plain link does, rather than a record's
  // header and body in two.
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, kTlsBufferSize);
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

TlsSessionPtr SeamTlsHandshake(const TlsContextPtr& context, Socket socket, bool server,
                               int timeout_ms, unsigned char peer_hash[kCertificateHashLength],
                               std::string* why, const TlsTicketPtr& ticket) {
  ERR_clear_error();
  TlsSessionPtr session(new TlsSession, TlsSessionDeleter{});
  session->ssl = SSL_new(context->ctx);
  if (session->ssl == nullptr) {
    *why = LastError("TLS session");
    return nullptr;
  }
  SSL* ssl = session->ssl;
  const int fd = static_cast<int>(socket);
  // Reads straight from the socket; writes through a buffer that each write of ours flushes, so
  // that the records of one write leave in one system call.
  BIO* bio = BIO_new(SocketMethod());
  BIO* gather = BIO_new(BIO_f_buffer());
  if (bio == nullptr || gather == nullptr ||
      BIO_set_write_buffer_size(gather, kTlsBufferSize) != 1) {
    BIO_free(bio);
    BIO_free(gather);
    *why = LastError("TLS session");
    return nullptr;
  }
  BIO_set_fd(bio, fd, BIO_NOCLOSE);
  // The socket BIO is both the read BIO and the end of the write chain; the session frees each.
  BIO_up_ref(bio);
  BIO_push(gather, bio);
  SSL_set_bio(ssl, bio, gather);
  if (!server && ticket != nullptr) {
    // Each connection resumes from a copy of its own: the library updates the session it was
    // given when the partner's next ticket arrives, and one kept session shared by conversations
    // on several threads would be changed under the others.
    SSL_SESSION* copy = SSL_SESSION_dup(ticket->session);
    if (copy != nullptr) {
      SSL_set_session(ssl, copy);
      SSL_SESSION_free(copy);
    }
  }
  // Non-blocking from now on, so that every deadline is ours: the library would otherwise wait
  // in a read for the rest of a record that a partner never sends.
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool done = false;
  for (;;) {
    const int rc = server ? SSL_accept(ssl) : SSL_connect(ssl);
    if (rc == 1) {
      done = true;
      break;
    }
    const int error = SSL_get_error(ssl, rc);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
      *why = error == SSL_ERROR_SYSCALL || error == SSL_ERROR_ZERO_RETURN
                 ? std::string("the partner closed the connection during the TLS handshake")
                 : LastError("TLS handshake");
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    pollfd p{fd, static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    const int ready = left > 0 ? poll(&p, 1, static_cast<int>(left < INT_MAX ? left : INT_MAX)) : 0;
    if (ready == 0) {
      *why = "no TLS handshake within the time allowed";
      break;
    }
    if (ready < 0 && errno != EINTR) {
      *why = std::string("TLS handshake: ") + std::strerror(errno);
      break;
    }
  }
  if (!done) {
    ERR_clear_error();
    return nullptr;
  }
  X509* peer = SSL_get1_peer_certificate(ssl);
  const bool hashed = peer != nullptr && HashCertificate(peer, peer_hash);
  X509_free(peer);
  if (!hashed) {
    *why = "the partner presented no certificate";
    return nullptr;
  }
  return session;
}

bool SeamTlsResumed(TlsSession* session) {
  return SSL_session_reused(session->ssl) == 1;
}

TlsTicketPtr SeamTlsTicket(TlsSession* session) {
  SSL_SESSION* kept = SSL_get1_session(session->ssl);
  if (kept == nullptr) return nullptr;
  if (SSL_SESSION_is_resumable(kept) != 1) {
    SSL_SESSION_free(kept);
    return nullptr;
  }
  auto ticket = std::make_shared<TlsTicket>();
  ticket->session = kept;
  return ticket;
}

bool SeamTlsPeerSignedBy(TlsSession* session, const std::string& ca_file, const std::string& name,
                         std::string* why) {
  ERR_clear_error();
  X509* peer = SSL_get1_peer_certificate(session->ssl);
  X509_STORE* store = X509_STORE_new();
  X509_STORE_CTX* check = X509_STORE_CTX_new();
  bool ok = false;
  if (peer == nullptr || store == nullptr || check == nullptr) {
    *why = "no certificate to check";
  } else if (X509_STORE_load_file(store, ca_file.c_str()) != 1) {
    *why = LastError(ca_file.c_str());
  } else if (X509_STORE_CTX_init(check, store, peer, SSL_get_peer_cert_chain(session->ssl)) != 1 ||
             // A certificate for TLS, and for the side the partner is on.
             X509_STORE_CTX_set_purpose(check, SSL_is_server(session->ssl) == 1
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
  X509_free(peer);
  ERR_clear_error();
  return ok;
}

long SeamTlsRead(TlsSession* session, void* data, std::size_t length, int timeout_ms, int* error) {
  const int chunk = static_cast<int>(length < INT_MAX ? length : INT_MAX);
  const Deadline deadline(timeout_ms);
  for (;;) {
    const int n = SSL_read(session->ssl, data, chunk);
    if (n > 0) return n;
    const int code = SSL_get_error(session->ssl, n);
    ERR_clear_error();
    if (code == SSL_ERROR_ZERO_RETURN) return 0;
    if (code == SSL_ERROR_SYSCALL) {
      if (errno == EINTR) continue;
      // End of stream without close_notify, or a reset: the partner is gone.
      if (errno == 0 || errno == ECONNRESET || errno == EPIPE) return 0;
      *error = errno;
      return -1;
    }
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
      const int ready = WaitForSession(session->ssl, code, deadline);
      if (ready > 0) continue;
      if (ready == 0) return kTlsTimedOut;
      *error = errno;
      return -1;
    }
    *error = EPROTO;
    return -1;
  }
}

std::size_t SeamTlsPending(TlsSession* session) {
  // Read ahead, the library may hold bytes it has not yet made into a record: they count, or a
  // wait on the socket would miss them.
  const int pending = SSL_pending(session->ssl);
  if (pending > 0) return static_cast<std::size_t>(pending);
  return SSL_has_pending(session->ssl) == 1 ? 1 : 0;
}

bool SeamTlsWriteAll(TlsSession* session, const void* data, std::size_t length, int timeout_ms,
                     int* error) {
  const auto* p = static_cast<const unsigned char*>(data);
  const Deadline deadline(timeout_ms);
  // 1: go on, 0: the time ran out, -1: the poll failed.
  auto wait = [&](int code) {
    const int ready = WaitForSession(session->ssl, code, deadline);
    if (ready <= 0) *error = ready == 0 ? ETIMEDOUT : errno;
    return ready > 0;
  };
  while (length > 0) {
    const int chunk = static_cast<int>(length < INT_MAX ? length : INT_MAX);
    const int n = SSL_write(session->ssl, p, chunk);
    if (n > 0) {
      p += n;
      length -= static_cast<std::size_t>(n);
      continue;
    }
    const int code = SSL_get_error(session->ssl, n);
    ERR_clear_error();
    if (code == SSL_ERROR_SYSCALL && errno == EINTR) continue;
    if (code == SSL_ERROR_WANT_WRITE || code == SSL_ERROR_WANT_READ) {
      if (wait(code)) continue;
      return false;
    }
    *error = code == SSL_ERROR_SYSCALL && errno != 0 ? errno : EPIPE;
    return false;
  }
  for (;;) {
    BIO* gather = SSL_get_wbio(session->ssl);
    errno = 0;
    if (BIO_flush(gather) == 1) return true;
    if (errno == EINTR) continue;
    if (BIO_should_retry(gather)) {
      if (wait(SSL_ERROR_WANT_WRITE)) continue;
      ERR_clear_error();
      return false;
    }
    *error = errno != 0 ? errno : EPIPE;
    ERR_clear_error();
    return false;
  }
}

void SeamTlsShutdown(TlsSession* session) {
  if (session == nullptr) return;
  // One close_notify; the partner's answer is not awaited.
  SSL_shutdown(session->ssl);
  BIO_flush(SSL_get_wbio(session->ssl));
  ERR_clear_error();
}

bool SeamTlsMakeSelfSigned(const std::string& name, const std::string& key_file,
                           const std::string& cert_file, int days, std::string* pin,
                           std::string* why) {
  StartOpenSsl();
  ERR_clear_error();
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* certificate = X509_new();
  bool ok = false;
  unsigned char serial[16];
  std::FILE* key_out = nullptr;
  std::FILE* cert_out = nullptr;
  X509V3_CTX extensions;
  const std::string alternative = "DNS:" + name;
  X509_EXTENSION* san = nullptr;
  unsigned char hash[kCertificateHashLength];
  if (key == nullptr || certificate == nullptr || RAND_bytes(serial, sizeof serial) != 1) {
    *why = LastError("key");
    goto done;
  }
  serial[0] &= 0x7F;  // a positive serial number
  {
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    const bool set = number != nullptr &&
                     BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate)) != nullptr;
    BN_free(number);
    if (!set) {
      *why = LastError("certificate");
      goto done;
    }
  }
  X509_set_version(certificate, 2);
  X509_gmtime_adj(X509_getm_notBefore(certificate), -60);
  X509_gmtime_adj(X509_getm_notAfter(certificate), static_cast<long>(days) * 86400);
  X509_set_pubkey(certificate, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(certificate, X509_get_subject_name(certificate));
  X509V3_set_ctx(&extensions, certificate, certificate, nullptr, nullptr, 0);
  san = X509V3_EXT_conf_nid(nullptr, &extensions, NID_subject_alt_name, alternative.c_str());
  if (san == nullptr || X509_add_ext(certificate, san, -1) != 1 ||
      X509_sign(certificate, key, EVP_sha256()) == 0 || !HashCertificate(certificate, hash)) {
    *why = LastError("certificate");
    goto done;
  }
  key_out = CreateNew(key_file, 0600, why);
  if (key_out == nullptr) goto done;
  if (PEM_write_PrivateKey(key_out, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    *why = LastError(key_file.c_str());
    goto done;
  }
  cert_out = CreateNew(cert_file, 0644, why);
  if (cert_out == nullptr) goto done;
  if (PEM_write_X509(cert_out, certificate) != 1) {
    *why = LastError(cert_file.c_str());
    goto done;
  }
  *pin = Hex(hash, sizeof hash);
  ok = true;
done:
  if (key_out != nullptr && std::fclose(key_out) != 0 && ok) {
    *why = key_file + ": " + std::strerror(errno);
    ok = false;
  }
  if (cert_out != nullptr && std::fclose(cert_out) != 0 && ok) {
    *why = cert_file + ": " + std::strerror(errno);
    ok = false;
  }
  X509_EXTENSION_free(san);
  X509_free(certificate);
  EVP_PKEY_free(key);
  ERR_clear_error();
  return ok;
}

bool SeamTlsCertificatePin(const std::string& cert_file, std::string* pin, std::string* why) {
  StartOpenSsl();
  std::FILE* file = std::fopen(cert_file.c_str(), "r");
  if (file == nullptr) {
    *why = cert_file + ": " + std::strerror(errno);
    return false;
  }
  X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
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
