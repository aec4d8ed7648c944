// tcpip_fixture.h: what the tests over the TCP/IP provider share: a watchdog that bounds
// every provider wait, a fresh temporary folder for the configuration, reading a file back, and
// bytes shown as hex, all from the test support. Portable, so that the tests that also run on
// Windows use it too.
#ifndef ZEP_TESTS_TCPIP_FIXTURE_H
#define ZEP_TESTS_TCPIP_FIXTURE_H

#include "support/files.h"
#include "support/text.h"
#include "support/watchdog.h"

#endif  // ZEP_TESTS_TCPIP_FIXTURE_H
