#include "support/files.h"

#include <cerrno>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

namespace zeptest {

std::string MakeTempFolder(const char* name) {
  std::error_code error;
  const std::filesystem::path base = std::filesystem::temp_directory_path(error);
  if (error) {
    errno = error.value();
    return std::string();
  }
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path candidate =
        base / (std::string(name) + "." + std::to_string(random()));
    if (std::filesystem::create_directory(candidate, error)) return candidate.string();
    if (error) break;
  }
  errno = error ? error.value() : EEXIST;
  return std::string();
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace zeptest
