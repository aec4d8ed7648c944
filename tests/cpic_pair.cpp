// The calls one line each and the fixture of cpic_pair.h.
#include "cpic_pair.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "support/environment.h"
#include "support/files.h"

namespace cpicpair {

CM_INT32 InitExplicit(ConvId* id, const std::string& partner, const std::string& tp) {
  unsigned char blanks[8];
  std::memset(blanks, ' ', sizeof blanks);
  CM_INT32 rc = -1;
  cminit(id->data(), blanks, &rc);
  if (rc != CM_OK) return rc;
  if (rc = SetText(cmspln, *id, partner); rc != CM_OK) return rc;
  return SetText(cmstpn, *id, tp);
}

CM_INT32 SetText(TextVerb verb, ConvId& id, const std::string& text) {
  std::string copy = text;
  CM_INT32 length = static_cast<CM_INT32>(copy.size());
  CM_INT32 rc = -1;
  verb(id.data(), reinterpret_cast<unsigned char*>(copy.data()), &length, &rc);
  return rc;
}

CM_INT32 SetValue(ValueVerb verb, ConvId& id, CM_INT32 value) {
  CM_INT32 rc = -1;
  verb(id.data(), &value, &rc);
  return rc;
}

CM_INT32 Extracted(ValueVerb verb, ConvId& id) {
  CM_INT32 value = -1, rc = -1;
  verb(id.data(), &value, &rc);
  return rc == CM_OK ? value : -1;
}

CM_INT32 Simple(PlainVerb verb, ConvId& id) {
  CM_INT32 rc = -1;
  verb(id.data(), &rc);
  return rc;
}

CM_INT32 WithIndicator(ValueVerb verb, ConvId& id) {
  CM_INT32 indicator = -1, rc = -1;
  verb(id.data(), &indicator, &rc);
  return rc;
}

CM_INT32 Allocate(ConvId& id) {
  return Simple(cmallc, id);
}

CM_INT32 Accept(ConvId* id) {
  CM_INT32 rc = -1;
  cmaccp(id->data(), &rc);
  return rc;
}

CM_INT32 Send(ConvId& id, const std::string& data) {
  std::string copy = data;
  CM_INT32 length = static_cast<CM_INT32>(copy.size());
  CM_INT32 rts = -1, rc = -1;
  cmsend(id.data(), reinterpret_cast<unsigned char*>(copy.data()), &length, &rts, &rc);
  return rc;
}

CM_INT32 Flush(ConvId& id) {
  return Simple(cmflus, id);
}

Received Receive(ConvId& id, CM_INT32 requested) {
  // Bytes past the requested length keep their fill unless the call overran the buffer.
  constexpr std::size_t kGuard = 32;
  constexpr unsigned char kFill = 0xA5;
  std::vector<unsigned char> buffer(static_cast<std::size_t>(requested) + kGuard, kFill);
  Received out;
  CM_INT32 length = -1;
  cmrcv(id.data(), buffer.data(), &requested, &out.data_received, &length, &out.status,
        &out.request_to_send, &out.rc);
  if (length > 0 && length <= requested) {
    out.data.assign(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(length));
  } else if (length != 0) {
    out.overrun = true;
  }
  for (std::size_t i = static_cast<std::size_t>(requested); i < buffer.size(); ++i) {
    if (buffer[i] != kFill) out.overrun = true;
  }
  return out;
}

CM_INT32 Deallocate(ConvId& id, CM_INT32 type) {
  if (const CM_INT32 rc = SetValue(cmsdt, id, type); rc != CM_OK) return rc;
  return Simple(cmdeal, id);
}

void PairTest::SetUpTestSuite() {
  static bool ready = false;
  if (ready) return;
  const std::filesystem::path dir = zeptest::MakeTempFolder("cpic_pair");
  ASSERT_FALSE(dir.empty());
  std::filesystem::create_directory(dir / "run");
  {
    // Plain TCP on loopback, which both builds of the provider offer.
    std::ofstream config(dir / "cpictcp.conf");
    config << "tls off\nrundir run\nlu " << kLocalLu << " 127.0.0.1:0\nlocal " << kLocalLu << "\n";
    ASSERT_TRUE(config.good());
  }
  zeptest::SetEnvironment("CPICTCP_CONFIG", (dir / "cpictcp.conf").string().c_str());
  zeptest::SetEnvironment("CPICTCP_LOCAL_LU", nullptr);
  std::string tp = kTestTp;
  CM_INT32 length = static_cast<CM_INT32>(tp.size());
  CM_INT32 rc = -1;
  cmsltp(reinterpret_cast<unsigned char*>(tp.data()), &length, &rc);
  ASSERT_EQ(rc, CM_OK);
  ready = true;
}

}  // namespace cpicpair
