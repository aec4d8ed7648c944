// files.h: a fresh temporary folder for a test's files, and reading a file back.
#ifndef ZEP_TESTS_SUPPORT_FILES_H
#define ZEP_TESTS_SUPPORT_FILES_H

#include <filesystem>
#include <string>

namespace zeptest {

// A new folder in the system's temporary folder (TMPDIR on POSIX) whose name starts with
// `name`; empty, with errno set, when none can be made.
std::string MakeTempFolder(const char* name);

// The whole file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

}  // namespace zeptest

#endif  // ZEP_TESTS_SUPPORT_FILES_H
