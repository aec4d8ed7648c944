// hex.h: bytes as lower-case hex text, as the traces and dumps of the stand-ins show them.
#ifndef ZEP_TESTS_SUPPORT_HEX_H
#define ZEP_TESTS_SUPPORT_HEX_H

#include <cstddef>
#include <string>
#include <string_view>

namespace zeptest {

// Two digits a byte, with `separator` between bytes.
std::string Hex(std::string_view bytes, const char* separator = "");
std::string Hex(const unsigned char* data, std::size_t length, const char* separator = "");

}  // namespace zeptest

#endif  // ZEP_TESTS_SUPPORT_HEX_H
