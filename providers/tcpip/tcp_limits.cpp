// The process's limits.
#include "tcp_limits.h"

namespace cpictcp {

Places& ThePlaces() {
  // Never destroyed: a place may be given back by a detached thread while the process exits.
  static Places* places = new Places;
  return *places;
}

}  // namespace cpictcp
