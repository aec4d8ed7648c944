// text.h: what the tests look for in output: bytes as lower-case hex, as the traces and dumps of
// the stand-ins show them, and whether a text holds a part.
#ifndef ZEP_TESTS_SUPPORT_TEXT_H
#define ZEP_TESTS_SUPPORT_TEXT_H

#include <cstddef>
#include <string>
#include <string_view>

namespace zeptest {

// Two digits a byte, with `separator` between bytes.
std::string Hex(std::string_view bytes, const char* separator = "");
std::string Hex(const unsigned char* data, std::size_t length, const char* separator = "");

inline bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace zeptest

#endif  // ZEP_TESTS_SUPPORT_TEXT_H
