// What zepping measures, and its summary.
#include "ping_measurements.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "command_line.h"

namespace zeptool {
namespace {

// A text as a JSON string.
std::string Json(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u >= 0x7F) {
      char escaped[8];
      (void)std::snprintf(escaped, sizeof escaped, "\\u%04x", u);  // always 6 characters
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

void Measurements::Allocated(PingClock::duration took, const std::string& partner) {
  std::lock_guard<std::mutex> lock(mutex_);
  allocation_ = took;
  allocated_ = true;
  partner_ = partner;
}

void Measurements::Turn(PingClock::duration took) {
  std::lock_guard<std::mutex> lock(mutex_);
  times_.push_back(took);
}

void Measurements::Waiting(const char* call, uint32_t turn) {
  std::lock_guard<std::mutex> lock(mutex_);
  call_ = call;
  turn_ = turn;
}

void Measurements::Released(bool released) {
  std::lock_guard<std::mutex> lock(mutex_);
  released_ = released;
}

void Measurements::Tallied(const HostTally& tally) {
  std::lock_guard<std::mutex> lock(mutex_);
  tally_ = tally;
}

void Measurements::Print(const char* tool, const PingShape& shape, const char* outcome) const {
  std::vector<double> sorted;
  for (const PingClock::duration& t : times_) sorted.push_back(Milliseconds(t));
  std::sort(sorted.begin(), sorted.end());
  double total = 0;
  for (double t : sorted) total += t;
  const std::size_t n = sorted.size();
  const double average = n != 0 ? total / static_cast<double>(n) : 0;
  double squares = 0;
  for (double t : sorted) squares += (t - average) * (t - average);
  const double deviation = n > 1 ? std::sqrt(squares / static_cast<double>(n - 1)) : 0;
  // Nearest rank: the smallest time that at least p percent of the turns did not exceed.
  const auto percentile = [&](double p) {
    if (n == 0) return 0.0;
    const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(n)));
    return sorted[std::clamp<std::size_t>(rank, 1, n) - 1];
  };
  const double segments = static_cast<double>(n) * shape.consecutive;
  // Echoes carry every byte back; one-way confirmations are not counted.
  const double bytes = segments * shape.size * (shape.one_way ? 1.0 : 2.0);
  const double rate = total > 0 ? bytes / (total * 1000.0) : 0.0;
  if (shape.json) {
    std::printf(
        "{\"tool\":\"%s\",\"version\":\"%s\",\"outcome\":\"%s\",\"partner\":%s,"
        "\"mode\":\"%s\",\"size\":%u,\"pieces\":%u,\"consecutive\":%u,"
        "\"iterations_asked\":%u,\"iterations\":%zu,\"allocation_ms\":%s,"
        "\"min_ms\":%.3f,\"avg_ms\":%.3f,\"max_ms\":%.3f,\"stddev_ms\":%.3f,"
        "\"p50_ms\":%.3f,\"p99_ms\":%.3f,\"bytes\":%.0f,\"total_ms\":%.3f,"
        "\"mb_per_s\":%.2f,\"released\":%s,\"error_reports\":%u,\"failure_captures\":%u,"
        "\"buffers_not_returned\":%u}\n",
        tool, kVersion, outcome, Json(partner_).c_str(), shape.one_way ? "one-way" : "echo",
        shape.size, shape.pieces, shape.consecutive, shape.iterations, n,
        allocated_ ? std::to_string(Milliseconds(allocation_)).c_str() : "null",
        n != 0 ? sorted.front() : 0.0, average, n != 0 ? sorted.back() : 0.0, deviation,
        percentile(50), percentile(99), bytes, total, rate, released_ ? "true" : "false",
        tally_.reports, tally_.captures, tally_.buffers_out);
    return;
  }
  if (n == 0) {
    std::printf("%s: no iteration completed\n", tool);
    return;
  }
  std::printf("%s: %zu iteration(s) of %u bytes with %s: min %.3f ms, avg %.3f ms, max %.3f ms\n",
              tool, n, shape.size, partner_.c_str(), sorted.front(), average, sorted.back());
  std::printf("%s: std dev %.3f ms, p50 %.3f ms, p99 %.3f ms\n", tool, deviation, percentile(50),
              percentile(99));
  std::printf("%s: %.0f bytes %s in %.3f ms: %.2f MB/s\n", tool, bytes,
              shape.one_way ? "sent one way" : "sent and received", total, rate);
}

std::string Measurements::WaitingFor() const {
  return turn_ == 0 ? call_ : call_ + " in iteration " + std::to_string(turn_);
}

}  // namespace zeptool
