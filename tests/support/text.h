// text.h: what the tests look for in output: bytes as lower-case hex, as the traces and dumps of
// the stand-ins show them, whether a text holds a part, and the lines of a log.
#ifndef ZEP_TESTS_SUPPORT_TEXT_H
#define ZEP_TESTS_SUPPORT_TEXT_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zeptest {

// Two digits a byte, with `separator` between bytes.
std::string Hex(std::string_view bytes, const char* separator = "");
std::string Hex(const unsigned char* data, std::size_t length, const char* separator = "");

inline bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The lines of text that hold every one of the pieces.
std::vector<std::string> LinesWith(const std::string& text, const std::vector<std::string>& pieces);

// Bytes that differ from record to record and from position to position, so that data delivered
// out of order, shifted or cut shows.
std::string Pattern(std::size_t length, unsigned seed);

// True for a line of the TCP/IP provider's log or trace: its time in UTC (ISO 8601, to the
// millisecond) first.
bool ProviderLineStamped(const std::string& line);

}  // namespace zeptest

#endif  // ZEP_TESTS_SUPPORT_TEXT_H
