/*
 * A null value removes the variable: through unsetenv on POSIX, through an empty string on
 * Windows.
 */
#include "support/environment.h"

#include <stdlib.h>

namespace zeptest {

void SetEnvironment(const char* name, const char* value) {
#if defined(_WIN32)
  _putenv_s(name, value == nullptr ? "" : value);
#else
  if (value == nullptr) {
    unsetenv(name);
  } else {
    setenv(name, value, 1);
  }
#endif
}

}  // namespace zeptest
