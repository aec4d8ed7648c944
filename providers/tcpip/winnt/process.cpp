// Started programs on Windows: not yet; an attach for a defined TP is refused as one whose
// program cannot start.
#include <cerrno>

#include "tcp_process.h"

namespace cpictcp {

int SeamChannelPair(Socket* mine, Socket* theirs) {
  *mine = kNoSocket;
  *theirs = kNoSocket;
  return ENOSYS;
}

int SeamStartProgram(const std::string&, const std::vector<std::string>&, Socket channel,
                     const char*, Process*) {
  SeamClose(channel);
  return ENOSYS;
}

bool SeamProgramEnded(Process, std::string* how) {
  *how = "ended";
  return true;
}

Socket SeamTakeInheritedChannel(const char*, int*) {
  return kNoSocket;
}

}  // namespace cpictcp
