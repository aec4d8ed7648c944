// A connection read through a buffer.
#include "tcp_link.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <new>
#include <utility>

namespace cpictcp {

Link::Link(Socket socket, Slot connection) : connection_(std::move(connection)), socket_(socket) {}

Link::~Link() {
  if (tls_ != nullptr) SeamTlsShutdown(tls_.get());
  tls_.reset();
  SeamClose(socket_);
  if (buffer_ != nullptr) SeamCleanse(buffer_.get(), kBufferSize);
}

void Link::CleanseRead() {
  if (buffer_ != nullptr) SeamCleanse(buffer_.get(), start_);
}

bool Link::StartTls(const TlsContextPtr& context, bool server, int timeout_ms,
                    unsigned char peer_hash[kCertificateHashLength], std::string* why,
                    const TlsTicketPtr& ticket) {
  tls_ = SeamTlsHandshake(context, socket_, server, timeout_ms, peer_hash, why, ticket);
  if (tls_ == nullptr) return false;
  std::memcpy(peer_hash_, peer_hash, kCertificateHashLength);
  return true;
}

std::size_t Link::Buffered() const {
  return (end_ - start_) + (tls_ != nullptr ? SeamTlsPending(tls_.get()) : 0);
}

bool Link::Readable() {
  if (Buffered() > 0) return true;
  int error = 0;
  return SeamWaitReadable(socket_, 0, &error) != 0;
}

bool Link::Fill(void* data, std::size_t room, std::size_t* got, int timeout_ms, RecvResult* result,
                int* error) {
  const bool pending = tls_ != nullptr && SeamTlsPending(tls_.get()) > 0;
  if (timeout_ms != kWaitForever && !pending) {
    const int ready = SeamWaitReadable(socket_, timeout_ms, error);
    if (ready <= 0) {
      *result = ready == 0 ? RecvResult::kTimeout : RecvResult::kError;
      return false;
    }
  }
  // The TLS read waits itself, also for the rest of a record whose start has arrived.
  const long n = tls_ != nullptr ? SeamTlsRead(tls_.get(), data, room, timeout_ms, error)
                                 : SeamRecvSome(socket_, data, room, error);
  if (n == kTlsTimedOut) {
    *result = RecvResult::kTimeout;
    return false;
  }
  if (n <= 0) {
    *result = n == 0 ? RecvResult::kClosed : RecvResult::kError;
    return false;
  }
  *got = static_cast<std::size_t>(n);
  return true;
}

RecvResult Link::Read(void* data, std::size_t length, int timeout_ms, int* error) {
  auto* out = static_cast<unsigned char*>(data);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (length > 0) {
    if (start_ < end_) {
      const std::size_t count = length < end_ - start_ ? length : end_ - start_;
      std::memcpy(out, buffer_.get() + start_, count);
      start_ += count;
      out += count;
      length -= count;
      continue;
    }
    int wait = kWaitForever;
    if (timeout_ms != kWaitForever) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return RecvResult::kTimeout;
      wait = static_cast<int>(left < INT_MAX ? left : INT_MAX);
    }
    RecvResult result = RecvResult::kOk;
    std::size_t got = 0;
    if (length >= kBufferSize / 2) {
      // Large: straight into the caller's memory, without a copy through the buffer.
      if (!Fill(out, length, &got, wait, &result, error)) return result;
      out += got;
      length -= got;
      continue;
    }
    if (buffer_ == nullptr) {
      buffer_.reset(new (std::nothrow) unsigned char[kBufferSize]);
      if (buffer_ == nullptr) {
        *error = ENOMEM;
        return RecvResult::kError;
      }
    }
    if (!Fill(buffer_.get(), kBufferSize, &got, wait, &result, error)) return result;
    start_ = 0;
    end_ = got;
  }
  return RecvResult::kOk;
}

bool Link::Write(const void* data, std::size_t length, int* error) {
  return tls_ != nullptr ? SeamTlsWriteAll(tls_.get(), data, length, kWaitForever, error)
                         : SeamSendAll(socket_, data, length, error);
}

void Link::DiscardPending() {
  // The raw bytes, TLS or not: nothing more is read from this connection.
  start_ = end_ = 0;
  SeamDiscardPending(socket_);
}

}  // namespace cpictcp
