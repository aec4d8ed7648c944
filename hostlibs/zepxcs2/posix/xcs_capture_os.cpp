// The capture file's system calls on POSIX.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "xcs_capture_os.h"

namespace zepxcs::os {

unsigned long ProcessId() {
  return static_cast<unsigned long>(getpid());
}

unsigned long ThreadId() {
  return static_cast<unsigned long>(syscall(SYS_gettid));
}

bool WriteNewFile(const std::string& path, const std::string& text, std::string* error) {
  // O_EXCL refuses any existing name, a symbolic link included; O_NOFOLLOW says so twice.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = std::strerror(errno);
      close(fd);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  if (close(fd) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace zepxcs::os
