// Output that must not be lost, and the time on the tools' lines.
#include "output.h"

#include <cerrno>
#include <cstdio>

#include "../hostlibs/common/utc_text.h"
#include "tool_seam.h"

namespace zeptool {

bool OutputWritten(const char* tool) {
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  if (flushed && std::ferror(stdout) == 0) return true;
  const int error = errno;
  std::fprintf(stderr, "%s: output lost: cannot write to standard output%s%s\n", tool,
               error != 0 ? ": " : "", error != 0 ? seam::ErrorText(error).c_str() : "");
  return false;
}

std::string UtcNow() {
  return zephost::UtcText(false);
}

}  // namespace zeptool
