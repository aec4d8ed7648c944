// cpic_pair.h: CPI-C calls of the TCP/IP provider one line each, through its public header
// alone, and a fixture that lets this process converse with itself over plain TCP on loopback:
// it is LU ZEPNET.B, serves kTestTp, and allocates to itself. Built for both systems, so that
// what it tests holds on Linux and under Wine alike. Every test runs under a watchdog.
#ifndef ZEP_TESTS_CPIC_PAIR_H
#define ZEP_TESTS_CPIC_PAIR_H

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>

#include "cpictcp.h"
#include "support/watchdog.h"

namespace cpicpair {

using ConvId = std::array<unsigned char, 8>;
using TextVerb = void(CM_ENTRY*)(unsigned char*, unsigned char*, CM_INT32*, CM_INT32*);
using ValueVerb = void(CM_ENTRY*)(unsigned char*, CM_INT32*, CM_INT32*);
using PlainVerb = void(CM_ENTRY*)(unsigned char*, CM_INT32*);

inline constexpr char kLocalLu[] = "ZEPNET.B";
inline constexpr char kTestTp[] = "PAIRTEST";

struct Received {
  CM_INT32 rc = -1;
  CM_INT32 data_received = -1;
  CM_INT32 status = -1;
  CM_INT32 request_to_send = -1;
  std::string data;
  bool overrun = false;  // bytes written beyond the requested length
};

// Initialize with an explicit partner: eight blanks, then the partner LU and TP name.
CM_INT32 InitExplicit(ConvId* id, const std::string& partner, const std::string& tp);
CM_INT32 SetText(TextVerb verb, ConvId& id, const std::string& text);
CM_INT32 SetValue(ValueVerb verb, ConvId& id, CM_INT32 value);
// An extract call's value, or -1 when its code is not CM_OK.
CM_INT32 Extracted(ValueVerb verb, ConvId& id);
CM_INT32 Simple(PlainVerb verb, ConvId& id);
// A call that reports the request-to-send indicator: its code.
CM_INT32 WithIndicator(ValueVerb verb, ConvId& id);
CM_INT32 Allocate(ConvId& id);
CM_INT32 Accept(ConvId* id);
CM_INT32 Send(ConvId& id, const std::string& data);
CM_INT32 Flush(ConvId& id);
Received Receive(ConvId& id, CM_INT32 requested);
// cmsdt, then cmdeal: cmdeal's code.
CM_INT32 Deallocate(ConvId& id, CM_INT32 type);

class PairTest : public ::testing::Test {
 protected:
  // The configuration and the local TP, once for the program: the provider listens from the
  // first cmsltp on, with the configuration of that moment.
  static void SetUpTestSuite();

  zeptest::Watchdog watchdog_{std::chrono::seconds(60), "a test did not finish"};
};

}  // namespace cpicpair

#endif  // ZEP_TESTS_CPIC_PAIR_H
