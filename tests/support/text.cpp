#include "support/text.h"

namespace zeptest {

std::string Hex(std::string_view bytes, const char* separator) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : bytes) {
    if (!hex.empty()) hex += separator;
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

std::string Hex(const unsigned char* data, std::size_t length, const char* separator) {
  return Hex(std::string_view(reinterpret_cast<const char*>(data), length), separator);
}

}  // namespace zeptest
