// Windows: the provider has no TLS yet, so there is no certificate to make for it.
#include "self_signed.h"

namespace cpictcp {

bool MakeSelfSigned(const std::string&, const std::string&, const std::string&, int, std::string*,
                    std::string* why) {
  *why = "this build of the provider has no TLS, so it takes no certificate";
  return false;
}

}  // namespace cpictcp
