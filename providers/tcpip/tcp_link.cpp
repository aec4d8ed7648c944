// A connection read through a buffer, and the waits on its socket, TLS or not.
#include "tcp_link.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

namespace cpictcp {

Link::Link(Socket socket, Slot connection) : connection_(std::move(connection)), socket_(socket) {}

Link::~Link() {
  if (tls_ != nullptr) {
    // The notice that the session ends, once and without waiting: a partner that reads no more
    // must not hold the close.
    tls_->Close();
    const auto notice = tls_->Output();
    int error = 0;
    if (!notice.empty() && SeamSetBlocking(socket_, false, &error)) {
      SeamSendSome(socket_, notice.data(), notice.size(), &error);
    }
  }
  tls_.reset();
  SeamClose(socket_);
  if (buffer_ != nullptr) SeamCleanse(buffer_.get(), used_);
}

void Link::CleanseRead() {
  if (buffer_ != nullptr) SeamCleanse(buffer_.get(), start_);
}

bool Link::SendTlsOutput(int* error) {
  const auto output = tls_->Output();
  if (output.empty()) return true;
  const bool sent = SeamSendAll(socket_, output.data(), output.size(), error);
  // Sent or not, it is done with: after a failed send nothing more reaches the partner, and
  // what the partner sent before can still be read.
  tls_->Sent(output.size());
  return sent;
}

bool Link::ReceiveForTls(const zep::Deadline& deadline, bool due, RecvResult* result, int* error) {
  const auto room = tls_->ReceiveRoom();
  if (room.empty()) {
    *error = ENOMEM;
    *result = RecvResult::kError;
    return false;
  }
  long n = 0;
  if (!Receive(room.data(), room.size(), deadline, due, &n, result, error)) return false;
  tls_->Received(static_cast<std::size_t>(n));
  return true;
}

bool Link::StartTls(const TlsContextPtr& context, bool server, int timeout_ms,
                    unsigned char peer_hash[kCertificateHashLength], std::string* why,
                    const TlsTicketPtr& ticket) {
  static constexpr char kPartnerClosed[] =
      "the partner closed the connection during the TLS handshake";
  tls_ = SeamTlsEngine(context, server ? TlsRole::kServer : TlsRole::kClient, ticket, why);
  if (tls_ == nullptr) return false;
  const zep::Deadline deadline(timeout_ms);
  for (;;) {
    const TlsStep step = tls_->Handshake();
    int error = 0;
    // After a failure the output is the alert that tells the partner why: worth a try.
    const bool sent = SendTlsOutput(&error);
    if (step == TlsStep::kFailed) {
      *why = tls_->Failure();
      tls_.reset();
      return false;
    }
    if (step == TlsStep::kClosed || !sent) {
      *why = kPartnerClosed;
      tls_.reset();
      return false;
    }
    if (step == TlsStep::kDone) break;
    if (step == TlsStep::kWantWrite) continue;
    RecvResult result = RecvResult::kOk;
    if (!ReceiveForTls(deadline, false, &result, &error)) {
      if (result == RecvResult::kTimeout) {
        *why = "no TLS handshake within the time allowed";
      } else if (result == RecvResult::kClosed || error != ENOMEM) {
        *why = kPartnerClosed;
      } else {
        *why = std::string("TLS handshake: ") + SeamErrorText(error);
      }
      tls_.reset();
      return false;
    }
  }
  if (!tls_->PeerDigest(peer_hash)) {
    *why = "the partner presented no certificate";
    tls_.reset();
    return false;
  }
  std::memcpy(peer_hash_, peer_hash, kCertificateHashLength);
  return true;
}

void Link::AdoptTls(TlsEnginePtr engine) {
  tls_ = std::move(engine);
  if (tls_ == nullptr || !tls_->PeerDigest(peer_hash_))
    std::memset(peer_hash_, 0, sizeof peer_hash_);
}

std::size_t Link::Buffered() const {
  return (end_ - start_) + (tls_ != nullptr ? tls_->Buffered() : 0);
}

bool Link::Readable() {
  if (Buffered() > 0) return true;
  int error = 0;
  return SeamWaitReadable(socket_, 0, &error) != 0;
}

int Link::WaitReadable(int timeout_ms, int* error) {
  if (Buffered() > 0) return 1;
  return SeamWaitReadable(socket_, timeout_ms, error);
}

bool Link::Receive(void* data, std::size_t room, const zep::Deadline& deadline, bool due, long* n,
                   RecvResult* result, int* error) {
  if (deadline.forever()) {
    *n = SeamRecvSome(socket_, data, room, error);
  } else {
    // Bytes that have come are taken even past the deadline; only a wait for more is bounded.
    *n = due ? SeamRecvNow(socket_, data, room, error) : -1;
    if (!due || (*n < 0 && *error == EWOULDBLOCK)) {
      const int left = deadline.LeftMs();
      const int ready = left > 0 ? SeamWaitReadable(socket_, left, error) : 0;
      if (ready <= 0) {
        *result = ready == 0 ? RecvResult::kTimeout : RecvResult::kError;
        return false;
      }
      *n = SeamRecvSome(socket_, data, room, error);
    }
  }
  if (*n <= 0) {
    *result = *n == 0 ? RecvResult::kClosed : RecvResult::kError;
    return false;
  }
  return true;
}

RecvResult Link::AwaitTls(int timeout_ms, int* error) {
  if (Buffered() > 0) return RecvResult::kOk;
  RecvResult result = RecvResult::kOk;
  ReceiveForTls(zep::Deadline(timeout_ms), false, &result, error);
  return result;
}

bool Link::Fill(void* data, std::size_t room, std::size_t* got, const zep::Deadline& deadline,
                bool due, RecvResult* result, int* error) {
  if (tls_ == nullptr) {
    long n = 0;
    if (!Receive(data, room, deadline, due, &n, result, error)) return false;
    *got = static_cast<std::size_t>(n);
    return true;
  }
  // TLS: records already received are made into data first; the socket is read (and waited
  // for) only when the engine has no whole record left, also for the rest of one whose start
  // has arrived.
  // An engine that holds nothing received has nothing to decrypt: the socket first.
  if (tls_->Buffered() == 0 && !ReceiveForTls(deadline, due, result, error)) return false;
  for (;;) {
    const TlsStep step = tls_->Decrypt(data, room, got);
    if (!SendTlsOutput(error)) {
      *result = RecvResult::kError;
      return false;
    }
    switch (step) {
      case TlsStep::kDone:
        return true;
      case TlsStep::kWantWrite:
        continue;
      case TlsStep::kClosed:
        *result = RecvResult::kClosed;
        return false;
      case TlsStep::kFailed:
        *error = EPROTO;
        *result = RecvResult::kError;
        return false;
      case TlsStep::kWantRead:
        break;
    }
    // The rest of a TLS record whose start is in.
    if (!ReceiveForTls(deadline, true, result, error)) return false;
  }
}

RecvResult Link::Read(void* data, std::size_t length, int timeout_ms, int* error) {
  return Read(data, length, timeout_ms, false, error);
}

RecvResult Link::ReadDirect(void* data, std::size_t length, int timeout_ms, int* error) {
  return Read(data, length, timeout_ms, true, error);
}

RecvResult Link::Read(void* data, std::size_t length, int timeout_ms, bool direct, int* error) {
  auto* out = static_cast<unsigned char*>(data);
  if (length <= end_ - start_) {
    // Most reads of a stream of small records find all their bytes in the buffer.
    if (length > 0) std::memcpy(out, buffer_.get() + start_, length);
    start_ += length;
    return RecvResult::kOk;
  }
  const zep::Deadline deadline(timeout_ms);
  while (length > 0) {
    std::size_t got = 0;
    const RecvResult result = ReadSome(out, length, &got, deadline, direct, true, error);
    if (result != RecvResult::kOk) return result;
    out += got;
    length -= got;
  }
  return RecvResult::kOk;
}

RecvResult Link::ReadSome(void* data, std::size_t room, std::size_t* got, int timeout_ms,
                          int* error) {
  return ReadSome(data, room, got, zep::Deadline(timeout_ms), false, false, error);
}

RecvResult Link::ReadSome(void* data, std::size_t room, std::size_t* got,
                          const zep::Deadline& deadline, bool direct, bool due, int* error) {
  *got = 0;
  if (room == 0) return RecvResult::kOk;
  auto* out = static_cast<unsigned char*>(data);
  if (start_ < end_) {
    const std::size_t count = room < end_ - start_ ? room : end_ - start_;
    std::memcpy(out, buffer_.get() + start_, count);
    start_ += count;
    *got = count;
    return RecvResult::kOk;
  }
  RecvResult result = RecvResult::kOk;
  if (direct || room >= kDirectRead) {
    // Straight into the caller's memory, without a copy through the buffer.
    return Fill(out, room, got, deadline, due, &result, error) ? RecvResult::kOk : result;
  }
  if (buffer_ == nullptr) {
    buffer_.reset(new (std::nothrow) unsigned char[kBufferSize]);
    if (buffer_ == nullptr) {
      *error = ENOMEM;
      return RecvResult::kError;
    }
  }
  std::size_t filled = 0;
  if (!Fill(buffer_.get(), kBufferSize, &filled, deadline, due, &result, error)) return result;
  start_ = 0;
  end_ = filled;
  if (filled > used_) used_ = filled;
  const std::size_t count = room < filled ? room : filled;
  std::memcpy(out, buffer_.get(), count);
  start_ = count;
  *got = count;
  return RecvResult::kOk;
}

bool Link::Write(const void* data, std::size_t length, int* error) {
  if (tls_ == nullptr) return SeamSendAll(socket_, data, length, error);
  // A buffer's worth of records at a time, each sent in one call.
  const auto* p = static_cast<const unsigned char*>(data);
  while (length > 0) {
    const std::size_t chunk = length < kBufferSize ? length : kBufferSize;
    if (!tls_->Encrypt(p, chunk)) {
      *error = EPIPE;
      return false;
    }
    if (!SendTlsOutput(error)) return false;
    p += chunk;
    length -= chunk;
  }
  return true;
}

void Link::DiscardPending() {
  // The raw bytes, TLS or not: nothing more is read from this connection.
  start_ = end_ = 0;
  SeamDiscardPending(socket_);
}

}  // namespace cpictcp
