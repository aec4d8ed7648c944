/*
 * Handles a test's temporary files: the folder calls report through an error_code, which creation
 * passes on as errno and removal ignores.
 */
#include "support/files.h"

#include <cerrno>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>
#include <vector>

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
    // An existing folder of that name gives false with no error, so the loop draws another number;
    // a real error ends it.
    if (std::filesystem::create_directory(candidate, error)) return candidate.string();
    if (error) break;
  }
  // With error clear here, all 100 names were taken, hence EEXIST.
  errno = error ? error.value() : EEXIST;
  return std::string();
}

void RemoveTempFolder(const std::filesystem::path& dir) {
  std::error_code ignored;
  std::vector<std::filesystem::path> files, folders;
  // Paths are gathered before anything is deleted, so that removal cannot disturb the walk.
  for (auto entry = std::filesystem::recursive_directory_iterator(dir, ignored);
       entry != std::filesystem::recursive_directory_iterator(); entry.increment(ignored)) {
    if (ignored) break;
    (entry->is_directory(ignored) ? folders : files).push_back(entry->path());
  }
  for (const auto& file : files) std::filesystem::remove(file, ignored);
  // Deepest first: a folder comes after every folder inside it.
  for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
    std::filesystem::remove(*folder, ignored);
  }
  std::filesystem::remove(dir, ignored);
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  // An empty file sets failbit on text, which still yields an empty string.
  text << file.rdbuf();
  return text.str();
}

}  // namespace zeptest
