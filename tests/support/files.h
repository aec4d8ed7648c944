// files.h: a fresh temporary folder for a test's files, its removal, and reading a file back.
#ifndef ZEP_TESTS_SUPPORT_FILES_H
#define ZEP_TESTS_SUPPORT_FILES_H

#include <filesystem>
#include <string>

namespace zeptest {

// A new folder in the system's temporary folder (TMPDIR on POSIX) whose name starts with
// `name`; empty, with errno set, when none can be made.
std::string MakeTempFolder(const char* name);

// Removes the folder and what it holds, each entry tried once. On Windows a file that a handle of
// this process still holds (the lock file of a listener, which lives as long as the process) is
// only marked for deletion and stays until the process ends, and its folders with it;
// std::filesystem::remove_all would try it again and again, and under Wine every try costs the
// server a descriptor for as long as the lock lasts, until no program in the prefix can open a
// file.
void RemoveTempFolder(const std::filesystem::path& dir);

// The whole file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

}  // namespace zeptest

#endif  // ZEP_TESTS_SUPPORT_FILES_H
