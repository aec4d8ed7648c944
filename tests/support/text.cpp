/*
 * Formats bytes as hex, filters and checks log lines, and generates reproducible test data.
 */
#include "support/text.h"

#include <regex>
#include <sstream>

namespace zeptest {

std::string Hex(std::string_view bytes, const char* separator) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  // Unsigned, since a negative char would index before kDigits; 0xAF gives digits 10 and 15, "af".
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

std::vector<std::string> LinesWith(const std::string& text,
                                   const std::vector<std::string>& pieces) {
  std::vector<std::string> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // With no pieces this stays true and every line is returned.
    bool all = true;
    for (const std::string& piece : pieces) all = all && Contains(line, piece);
    if (all) found.push_back(line);
  }
  return found;
}

bool ProviderLineStamped(const std::string& line) {
  static const std::regex stamp(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z cpictcp: )");
  return std::regex_search(line, stamp);
}

std::string Pattern(std::size_t length, unsigned seed) {
  std::string text(length, '\0');
  for (std::size_t i = 0; i < length; ++i) {
    // The shifted term changes the bytes every 256 positions, where i * 131 alone would repeat:
    // with seed 1, position 0 gives 0xEF and position 256 gives 0xF0.
    text[i] = static_cast<char>((i * 131 + seed * 7919 + (i >> 8)) & 0xFF);
  }
  return text;
}

}  // namespace zeptest
