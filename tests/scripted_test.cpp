// The scripted CPI-C provider that the module's tests stand in for an SNA stack. Its calls are
// looked up by name, as the module's loader does, so these tests also prove the export names.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "scripted_control.h"
#include "zepcc62a.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <limits.h>
#endif

namespace {

#if defined(_WIN32)
// Tests the scripted provider directly. A test queues outcomes with scrPush, scrPushRc or
// scrSetDefault, calls a verb through the pointers that Cpic() binds once, then checks what the
// call wrote and what scrGetCall and scrVerbCount recorded. The control functions and the
// looked-up verbs work on one state that outlives a test, so ScriptedTest resets it before each
// body. Order matters within a test: outcomes go in before the calls that take them, and record
// indexes count calls from the last reset.
constexpr const char* kFullProvider = "CPICSCR.dll";
constexpr const char* kNoStartupProvider = "CPICNSU.dll";
constexpr const char* kNoSendProvider = "CPICNSD.dll";

// Returns null on failure, with the reason left for LoadError(). The tests close no handle, so
// pointers taken from a library stay valid until the process ends.
void* OpenLibrary(const char* file) {
  return reinterpret_cast<void*>(LoadLibraryA(file));
}
// Has to run before another Windows call replaces the thread's last error.
std::string LoadError() {
  return "error " + std::to_string(GetLastError());
}
void* FindEntry(void* library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}
#else
constexpr const char* kFullProvider = "libcpicscr.so";
constexpr const char* kNoStartupProvider = "libcpicnsu.so";
constexpr const char* kNoSendProvider = "libcpicnsd.so";

// The variants are opened from the folder the full provider was loaded from: behind a sanitizer's
// dlopen wrapper, a bare name would be searched on the wrapper's run path, not the test's.
void* OpenLibrary(const char* file) {
  // Opening a loaded library again yields the same handle and the same copy of its state, so
  // repeating this for each variant does no harm.
  void* full = dlopen(kFullProvider, RTLD_NOW | RTLD_LOCAL);
  // When the full provider cannot be opened the result is null whichever file was asked for,
  // because the folder is then unknown.
  if (full == nullptr || strcmp(file, kFullProvider) == 0) return full;
  char folder[PATH_MAX] = {};
  if (dlinfo(full, RTLD_DI_ORIGIN, folder) != 0) return nullptr;
  return dlopen((std::string(folder) + "/" + file).c_str(), RTLD_NOW | RTLD_LOCAL);
}
std::string LoadError() {
  // dlerror() gives null when nothing has failed since it was last asked, and building a
  // std::string from null is undefined. Reading the text also clears it, so a second call for the
  // same failure returns an empty string.
  const char* text = dlerror();
  return text == nullptr ? "" : text;
}
void* FindEntry(void* library, const char* name) {
  return dlsym(library, name);
}
#endif

// The verbs' names by scrVerb, from the module's verb list.
const std::vector<const char*> kVerbNames = [] {
  size_t count = 0;
  const cciFunctionInfo* verbs = cciVerbTable(&count);
  std::vector<const char*> names;
  // The position in the table is the link between name and enum: Lookup indexes this list by
  // scrVerb, so both must keep the same order or a pointer is bound to the wrong call.
  for (size_t i = 0; i < count; ++i) names.push_back(verbs[i].Name);
  return names;
}();

// The cast is unchecked, so Fn has to match the verb's real signature. A name that is not exported
// comes back as a null pointer.
template <typename Fn>
Fn Lookup(void* library, scrVerb verb) {
  return reinterpret_cast<Fn>(FindEntry(library, kVerbNames[verb]));
}

// The full provider's calls, found by name in the same library whose control functions the test
// links against, so that both share one state.
struct Provider {
  cciStartUpProcType startup;
  cciCmInitProcType init;
  cciCmAllcProcType allc;
  cciCmEplnProcType epln;
  cciCmSltpProcType sltp;
  cciCmAccpProcType accp;
  cciCmWaitProcType wait;
  cciCmSdtProcType sdt;
  cciCmDealProcType deal;
  cciCmRcvProcType rcv;
  cciCmSendProcType send;
  cciCmFlusProcType flus;
  // The five text setters share one signature (identifier, text, length, return code), which lets
  // one table-driven test run them all.
  cciCmSetTextProcType stpn;
  cciCmSetTextProcType spln;
  cciCmSetTextProcType smn;
  cciCmSetTextProcType scsp;
  cciCmScstProcType scst;
  cciCmSetTextProcType scsu;
};

// Binds on first use and keeps the result, a failed one included: if the library does not open,
// all members stay null and no later call tries again.
const Provider& Cpic() {
  static const Provider provider = [] {
    void* lib = OpenLibrary(kFullProvider);
    Provider p{};
    if (lib == nullptr) return p;
    p.startup = Lookup<cciStartUpProcType>(lib, SCR_STARTUP);
    p.init = Lookup<cciCmInitProcType>(lib, SCR_CMINIT);
    p.allc = Lookup<cciCmAllcProcType>(lib, SCR_CMALLC);
    p.epln = Lookup<cciCmEplnProcType>(lib, SCR_CMEPLN);
    p.sltp = Lookup<cciCmSltpProcType>(lib, SCR_CMSLTP);
    p.accp = Lookup<cciCmAccpProcType>(lib, SCR_CMACCP);
    p.wait = Lookup<cciCmWaitProcType>(lib, SCR_CMWAIT);
    p.sdt = Lookup<cciCmSdtProcType>(lib, SCR_CMSDT);
    p.deal = Lookup<cciCmDealProcType>(lib, SCR_CMDEAL);
    p.rcv = Lookup<cciCmRcvProcType>(lib, SCR_CMRCV);
    p.send = Lookup<cciCmSendProcType>(lib, SCR_CMSEND);
    p.flus = Lookup<cciCmFlusProcType>(lib, SCR_CMFLUS);
    p.stpn = Lookup<cciCmSetTextProcType>(lib, SCR_CMSTPN);
    p.spln = Lookup<cciCmSetTextProcType>(lib, SCR_CMSPLN);
    p.smn = Lookup<cciCmSetTextProcType>(lib, SCR_CMSMN);
    p.scsp = Lookup<cciCmSetTextProcType>(lib, SCR_XCSCSP);
    p.scst = Lookup<cciCmScstProcType>(lib, SCR_XCSCST);
    p.scsu = Lookup<cciCmSetTextProcType>(lib, SCR_XCSCSU);
    return p;
  }();
  return provider;
}

// Not const: the calls take their identifier by non-const pointer, as CPI-C declares them.
unsigned char convId[8] = {'C', 'O', 'N', 'V', '0', '0', '0', '1'};

class ScriptedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const Provider& p = Cpic();
    // A fatal failure in SetUp makes googletest skip the test body, so no test goes on to call
    // through a null pointer.
    ASSERT_NE(p.init, nullptr) << "cannot bind " << kFullProvider << ": " << LoadError();
    scrReset();
  }

  // The return code starts at -1, so a call that forgets to write it cannot pass for CM_OK. The
  // same preset is used for outputs throughout these tests.
  static int32_t Allc() {
    CM_INT32 rc = -1;
    Cpic().allc(convId, &rc);
    return rc;
  }
  static int32_t Flus() {
    CM_INT32 rc = -1;
    Cpic().flus(convId, &rc);
    return rc;
  }

  // Index 0 is the first call since the reset, whatever its verb. A missing record fails the test
  // but does not stop it: the caller then gets a zeroed scrCall.
  static scrCall Call(uint32_t index) {
    scrCall call{};
    EXPECT_EQ(scrGetCall(index, &call), 1) << "no call " << index;
    return call;
  }
};

// A plain TEST without the fixture: it looks names up but makes no verb call, so the provider's
// state is not touched.
TEST(ScriptedExports, EachLibraryExportsItsCallsByTheirBareNames) {
  const struct {
    const char* file;
    const char* missing;
  } kLibraries[] = {
      {kFullProvider, nullptr},
      {kNoStartupProvider, "WinCPICStartup"},
      {kNoSendProvider, "cmsend"},
  };
  for (const auto& row : kLibraries) {
    SCOPED_TRACE(row.file);
    void* lib = OpenLibrary(row.file);
    ASSERT_NE(lib, nullptr) << LoadError();
    for (const char* name : kVerbNames) {
      SCOPED_TRACE(name);
      // For the kNoSendProvider row this is false for "cmsend" and true for the other names, so a
      // variant that lacks one call too many fails as well.
      const bool expected = row.missing == nullptr || strcmp(name, row.missing) != 0;
      EXPECT_EQ(FindEntry(lib, name) != nullptr, expected);
    }
    EXPECT_NE(FindEntry(lib, "scrPush"), nullptr);
    // A decorated __stdcall name in the export table would hide the bare one from the loader.
    EXPECT_EQ(FindEntry(lib, "cminit@12"), nullptr);
    // The 12 is the size of cminit's three four-byte arguments on 32-bit Windows, which is how
    // __stdcall decoration marks a name.
    EXPECT_EQ(FindEntry(lib, "_cminit@12"), nullptr);
  }
}

TEST_F(ScriptedTest, QueuedOutcomesComeOutInOrderPerVerbThenTheDefault) {
  // The flush outcome is pushed between the allocate ones but taken first below, which one queue
  // shared by both verbs would get wrong.
  scrPushRc(SCR_CMALLC, 1);
  scrPushRc(SCR_CMFLUS, 27);
  scrPushRc(SCR_CMALLC, 2);
  scrPushRc(SCR_CMALLC, 3);

  EXPECT_EQ(Flus(), 27);
  EXPECT_EQ(Allc(), 1);
  EXPECT_EQ(Allc(), 2);
  EXPECT_EQ(Flus(), CM_OK);
  EXPECT_EQ(Allc(), 3);
  EXPECT_EQ(Allc(), CM_OK);

  scrOutcome failing{};
  failing.Rc = CM_RESOURCE_FAILURE_NO_RETRY;
  // The default is used once the queue is empty and is not used up: the CM_OK pushed next comes
  // out first, then the failure repeats.
  scrSetDefault(SCR_CMALLC, &failing);
  scrPushRc(SCR_CMALLC, CM_OK);
  EXPECT_EQ(Allc(), CM_OK);
  EXPECT_EQ(Allc(), CM_RESOURCE_FAILURE_NO_RETRY);
  EXPECT_EQ(Allc(), CM_RESOURCE_FAILURE_NO_RETRY);

  // Four allocate calls before the default was changed and three after make 7; with the two
  // flushes the record holds 9.
  EXPECT_EQ(scrVerbCount(SCR_CMALLC), 7u);
  EXPECT_EQ(scrVerbCount(SCR_CMFLUS), 2u);
  EXPECT_EQ(scrCallCount(), 9u);

  // A reset forgets the queue, the changed default and the record.
  scrPushRc(SCR_CMALLC, 2);
  // The counts are checked before the last Allc(), which adds a record of its own. That call would
  // return 2 if the queue had survived, or the failure code if the default had.
  scrReset();
  EXPECT_EQ(scrCallCount(), 0u);
  EXPECT_EQ(scrVerbCount(SCR_CMALLC), 0u);
  EXPECT_EQ(Allc(), CM_OK);
}

TEST_F(ScriptedTest, ReturnCodeOnlyOutcomeKeepsTheDefaultsOutputsAtCallTime) {
  scrPushRc(SCR_CMINIT, CM_PARAMETER_ERROR);
  // Changed after the push: the queued return code still takes the outputs of the new default.
  scrOutcome other{};
  other.SetConversationId = 1;
  memcpy(other.ConversationId, "OTHERID1", 8);
  // The new default carries Rc 0 and an identifier, so the error code below can come only from the
  // queue and the identifier only from the default.
  scrSetDefault(SCR_CMINIT, &other);

  unsigned char id[8] = {};
  unsigned char dest[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  CM_INT32 rc = -1;
  Cpic().init(id, dest, &rc);
  EXPECT_EQ(rc, CM_PARAMETER_ERROR);
  EXPECT_EQ(memcmp(id, "OTHERID1", 8), 0);
}

TEST_F(ScriptedTest, BuiltInDefaults) {
  const Provider& p = Cpic();
  unsigned char id[8] = {};
  unsigned char dest[8] = {'S', 'I', 'D', 'E', 'D', 'E', 'S', 'T'};
  CM_INT32 rc = -1;
  p.init(id, dest, &rc);
  EXPECT_EQ(rc, CM_OK);
  EXPECT_EQ(memcmp(id, "SCRCONV1", 8), 0);

  // Cleared so that the comparison proves cmaccp wrote the identifier, and does not just find the
  // one cminit left.
  memset(id, 0, sizeof id);
  p.accp(id, &rc);
  EXPECT_EQ(rc, CM_OK);
  EXPECT_EQ(memcmp(id, "SCRCONV1", 8), 0);

  // The default wait outcome leaves the identifier alone, so the caller's bytes have to survive
  // the call.
  unsigned char waitId[8] = {'K', 'E', 'E', 'P', 'K', 'E', 'E', 'P'};
  CM_INT32 convRc = -1;
  p.wait(waitId, &convRc, &rc);
  EXPECT_EQ(rc, CM_OK);
  EXPECT_EQ(convRc, CM_OK);
  EXPECT_EQ(memcmp(waitId, "KEEPKEEP", 8), 0);

  char name[CCI_PARTNER_NAME_LENGTH + 1];
  memset(name, ' ', CCI_PARTNER_NAME_LENGTH);
  name[CCI_PARTNER_NAME_LENGTH] = '\0';
  CM_INT32 nameLength = -1;
  p.epln(convId, reinterpret_cast<unsigned char*>(name), &nameLength, &rc);
  EXPECT_EQ(rc, CM_OK);
  EXPECT_EQ(nameLength, 9);
  // The name has 9 characters; the tenth is still the caller's blank, so the provider adds no NUL
  // of its own.
  EXPECT_EQ(std::string(name, 10), "PARTNERLU ");

  unsigned char buffer[16];
  memset(buffer, 0xEE, sizeof buffer);
  CM_INT32 requested = sizeof buffer;
  CM_INT32 dataReceived = -1, received = -1, status = -1, rts = -1;
  p.rcv(convId, buffer, &requested, &dataReceived, &received, &status, &rts, &rc);
  // A receive that nobody scripted fails, yet it still writes its outputs: zero length, no data
  // and no status replace the presets of -1.
  EXPECT_EQ(rc, CM_PROGRAM_STATE_CHECK);
  EXPECT_EQ(received, 0);
  EXPECT_EQ(dataReceived, CM_NO_DATA_RECEIVED);
  EXPECT_EQ(status, CM_NO_STATUS_RECEIVED);
  EXPECT_EQ(buffer[0], 0xEE);

  WCPICDATA data;
  // The filler holds no zero byte, so a NUL found in szDescription below must have been written by
  // the call.
  memset(&data, 0x55, sizeof data);
  EXPECT_EQ(p.startup(1, &data), 0);
  EXPECT_EQ(data.wVersion, 1);
  EXPECT_NE(memchr(data.szDescription, '\0', sizeof data.szDescription), nullptr);
  // The newest record is the startup call, whose Value holds the version passed as its first
  // argument.
  EXPECT_EQ(Call(scrCallCount() - 1).Value, 1);

  // Counts are kept per verb: the six called above stand at exactly one, the others at zero.
  for (int v = 0; v < SCR_VERB_COUNT; ++v) {
    if (v == SCR_CMINIT || v == SCR_CMACCP || v == SCR_CMWAIT || v == SCR_CMEPLN ||
        v == SCR_CMRCV || v == SCR_STARTUP) {
      EXPECT_EQ(scrVerbCount(static_cast<scrVerb>(v)), 1u) << kVerbNames[v];
    } else {
      EXPECT_EQ(scrVerbCount(static_cast<scrVerb>(v)), 0u) << kVerbNames[v];
    }
  }
}

TEST_F(ScriptedTest, WaitWritesBothCodesAndTheIdentifier) {
  scrOutcome waited{};
  waited.SetConversationId = 1;
  memcpy(waited.ConversationId, "WAITED01", 8);
  // Rc stays 0 here, so the wait itself succeeds while the conversation it reports on has failed.
  // The two codes must not be mixed up.
  waited.ConversationRc = CM_TPN_NOT_RECOGNIZED;
  scrPush(SCR_CMWAIT, &waited);

  unsigned char id[8] = {};
  CM_INT32 convRc = -1, rc = -1;
  Cpic().wait(id, &convRc, &rc);
  EXPECT_EQ(rc, CM_OK);
  EXPECT_EQ(convRc, CM_TPN_NOT_RECOGNIZED);
  EXPECT_EQ(memcmp(id, "WAITED01", 8), 0);
}

TEST_F(ScriptedTest, ReceiveNeverWritesPastTheRequestedLength) {
  constexpr int kGuard = 16;
  constexpr unsigned char kFill = 0xEE;
  const struct {
    int32_t dataLength;
    int32_t requested;
    // The smaller of dataLength and requested, with a negative request taken as 0: {10, 4} copies
    // 4, {4, 10} copies 4 and {10, -5} copies nothing.
    int32_t copied;
  } kRows[] = {
      {10, 4, 4},    {10, 10, 10},
      {4, 10, 4},    {10, 0, 0},
      {10, -5, 0},   {0, 8, 0},
      {32762, 8, 8}, {32762, 32762, 32762},
      {8, 32762, 8}, {SCR_MAX_DATA, SCR_MAX_DATA, SCR_MAX_DATA},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(testing::Message()
                 << row.dataLength << " bytes, " << row.requested << " requested");
    scrReset();
    std::vector<unsigned char> source(row.dataLength);
    // Neighbouring bytes differ (1, 8, 15, ...), so a copy that starts at the wrong offset does
    // not compare equal.
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<unsigned char>(i * 7 + 1);
    scrOutcome outcome{};
    outcome.Data = source.data();
    outcome.DataLength = row.dataLength;
    outcome.DataReceived = CM_COMPLETE_DATA_RECEIVED;
    outcome.StatusReceived = CM_SEND_RECEIVED;
    outcome.RequestToSendReceived = 1;
    scrPush(SCR_CMRCV, &outcome);
    const std::vector<unsigned char> expected = source;
    // The outcome owns a copy: what the test does with its buffer afterwards does not matter.
    std::fill(source.begin(), source.end(), 0);

    // Without the max, a request of -5 would shrink the buffer to 11 bytes; with it, the full
    // guard of 16 remains.
    std::vector<unsigned char> buffer(std::max(row.requested, 0) + kGuard, kFill);
    CM_INT32 requested = row.requested;
    CM_INT32 dataReceived = -1, received = -1, status = -1, rts = -1, rc = -1;
    Cpic().rcv(convId, buffer.data(), &requested, &dataReceived, &received, &status, &rts, &rc);

    EXPECT_EQ(rc, CM_OK);
    // The reported length is what was copied, not what was queued: 10 bytes with 4 requested
    // reports 4. The data and status codes still come out as scripted, even for a cut copy.
    EXPECT_EQ(received, row.copied);
    EXPECT_EQ(dataReceived, CM_COMPLETE_DATA_RECEIVED);
    EXPECT_EQ(status, CM_SEND_RECEIVED);
    EXPECT_EQ(rts, 1);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + row.copied, expected.begin()));
    // Covers the unused part of the request as well as the guard: for {4, 10}, six bytes plus 16
    // must keep the filler.
    EXPECT_TRUE(std::all_of(buffer.begin() + row.copied, buffer.end(),
                            [](unsigned char b) { return b == kFill; }));
    const scrCall call = Call(0);
    EXPECT_EQ(call.Verb, SCR_CMRCV);
    // The request is recorded as passed, so -5 stays -5 here although the copy treated it as 0.
    EXPECT_EQ(call.Value, row.requested);
    EXPECT_EQ(call.Buffer, reinterpret_cast<uintptr_t>(buffer.data()));
  }
}

TEST_F(ScriptedTest, ExtractPartnerNameCopiesTheShortestOfNameLengthAndField) {
  const std::string kLong(300, 'P');
  const struct {
    const char* name;
    int32_t length;
    // A negative length counts as 0, and the name's own end limits a length that is too large:
    // "LU1" with 9 copies 3, and 300 characters stop at the field size.
    size_t copied;
  } kRows[] = {
      {"NETA.LU1", 8, 8}, {"NETA.LU1", 4, 4}, {"LU1", 9, 3},
      {"LU1", -1, 0},     {"", 5, 0},         {kLong.c_str(), 300, CCI_PARTNER_NAME_LENGTH},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(testing::Message() << row.name << " " << row.length);
    scrReset();
    std::string source = row.name;
    scrOutcome outcome{};
    outcome.PartnerName = source.c_str();
    outcome.PartnerNameLength = row.length;
    scrPush(SCR_CMEPLN, &outcome);
    const std::string expected = source;
    // Changed after the push, so the expected name can appear only if the queued outcome holds its
    // own copy.
    source.assign(source.size(), 'x');

    // As the module presets it: 264 blanks and a NUL, with a guard behind.
    std::vector<unsigned char> buffer(CCI_PARTNER_NAME_LENGTH + 1 + 8, 0xEE);
    memset(buffer.data(), ' ', CCI_PARTNER_NAME_LENGTH);
    buffer[CCI_PARTNER_NAME_LENGTH] = '\0';
    // The preset is -99 because -1 is itself an expected result in one row.
    CM_INT32 length = -99, rc = -1;
    Cpic().epln(convId, buffer.data(), &length, &rc);

    EXPECT_EQ(rc, CM_OK);
    // The length is passed on as scripted even where it does not fit the name or the field, so -1
    // and 300 reach the caller unchanged.
    EXPECT_EQ(length, row.length);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + row.copied),
              expected.substr(0, row.copied));
    EXPECT_TRUE(std::all_of(buffer.begin() + row.copied, buffer.begin() + CCI_PARTNER_NAME_LENGTH,
                            [](unsigned char b) { return b == ' '; }));
    EXPECT_EQ(buffer[CCI_PARTNER_NAME_LENGTH], '\0');
    EXPECT_EQ(buffer[CCI_PARTNER_NAME_LENGTH + 1], 0xEE);
    const scrCall call = Call(0);
    // The record is taken on entry: it shows the caller's blank, not the first letter of the name
    // written afterwards.
    EXPECT_EQ(call.FirstByte, ' ');
    EXPECT_EQ(call.Buffer, reinterpret_cast<uintptr_t>(buffer.data()));
  }
}

TEST_F(ScriptedTest, TextArgumentsAreRecordedAsPassedAndClamped) {
  const Provider& p = Cpic();
  const struct {
    scrVerb verb;
    cciCmSetTextProcType fn;
  } kVerbs[] = {
      {SCR_CMSTPN, p.stpn}, {SCR_CMSPLN, p.spln}, {SCR_CMSMN, p.smn},
      {SCR_XCSCSP, p.scsp}, {SCR_XCSCSU, p.scsu},
  };
  const struct {
    int32_t length;
    // The length clamped to the range 0 to 270: -3 gives an empty text and 300 gives 270
    // characters.
    int32_t copied;
  } kLengths[] = {{5, 5}, {0, 0}, {-3, 0}, {270, 270}, {300, 270}};

  std::vector<unsigned char> text(300);
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<unsigned char>('A' + i % 26);
  const std::vector<unsigned char> original = text;

  uint32_t index = 0;
  for (const auto& verb : kVerbs) {
    for (const auto& len : kLengths) {
      SCOPED_TRACE(testing::Message() << kVerbNames[verb.verb] << " length " << len.length);
      CM_INT32 length = len.length, rc = -1;
      verb.fn(convId, text.data(), &length, &rc);
      text[0] = '!';  // the record holds a copy, not the caller's buffer
      EXPECT_EQ(rc, CM_OK);
      const scrCall call = Call(index++);
      // All rows share this buffer, so the first letter must be back before the next call records
      // it.
      text[0] = original[0];
      EXPECT_EQ(call.Verb, verb.verb);
      EXPECT_EQ(memcmp(call.ConversationId, convId, 8), 0);
      EXPECT_EQ(call.TextLength, len.length);
      // Reads Text up to its NUL, so the record has to end the text properly even at the full 270
      // characters.
      EXPECT_EQ(std::string(call.Text),
                std::string(original.begin(), original.begin() + len.copied));
    }
  }

  // cmsltp has no conversation yet and records the length it is given; cminit always 8 bytes.
  unsigned char tp[] = "RECEIVER";
  CM_INT32 tpLength = 6, rc = -1;
  p.sltp(tp, &tpLength, &rc);
  scrCall call = Call(index++);
  EXPECT_EQ(call.Verb, SCR_CMSLTP);
  EXPECT_STREQ(call.Text, "RECEIV");
  EXPECT_EQ(call.TextLength, 6);

  unsigned char id[8] = {'O', 'L', 'D', 'I', 'D', '0', '0', '0'};
  // No NUL follows the eighth byte, so a copy that looked for the end of the string would bring in
  // JUNK.
  unsigned char dest[] = "SIDEDESTJUNK";
  p.init(id, dest, &rc);
  call = Call(index++);
  EXPECT_EQ(call.Verb, SCR_CMINIT);
  EXPECT_STREQ(call.Text, "SIDEDEST");
  EXPECT_EQ(call.TextLength, 8);
  EXPECT_EQ(memcmp(call.ConversationId, "OLDID000", 8), 0) << "identifier as passed in";

  // Five verbs with five lengths, then cmsltp and cminit, make 27 records, so index 27 is one past
  // the last and yields 0.
  EXPECT_EQ(scrGetCall(index, &call), 0);
}

TEST_F(ScriptedTest, NumericArgumentsAndSentDataAreRecorded) {
  const Provider& p = Cpic();
  CM_INT32 type = XC_SECURITY_PROGRAM, rc = -1;
  p.scst(convId, &type, &rc);
  // Reusing the variable shows that the first record kept the value and not the pointer.
  type = CM_DEALLOCATE_ABEND;
  p.sdt(convId, &type, &rc);

  // Larger than any segment, and than SCR_MAX_DATA: the record keeps all of it.
  std::vector<unsigned char> data(70000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i % 251);
  const std::vector<unsigned char> expected = data;
  scrOutcome rts{};
  rts.RequestToSendReceived = 1;
  scrPush(SCR_CMSEND, &rts);
  CM_INT32 length = static_cast<CM_INT32>(data.size()), rtsReceived = -1;
  p.send(convId, data.data(), &length, &rtsReceived, &rc);
  EXPECT_EQ(rtsReceived, 1);
  std::fill(data.begin(), data.end(), 0);

  EXPECT_EQ(Call(0).Verb, SCR_XCSCST);
  EXPECT_EQ(Call(0).Value, XC_SECURITY_PROGRAM);
  EXPECT_EQ(Call(1).Verb, SCR_CMSDT);
  EXPECT_EQ(Call(1).Value, CM_DEALLOCATE_ABEND);
  const scrCall send = Call(2);
  EXPECT_EQ(send.Verb, SCR_CMSEND);
  EXPECT_EQ(send.Value, 70000);
  EXPECT_EQ(send.DataLength, 70000);
  EXPECT_EQ(send.Buffer, reinterpret_cast<uintptr_t>(data.data()));

  std::vector<unsigned char> copy(70000);
  EXPECT_EQ(scrGetCallData(2, copy.data(), static_cast<int32_t>(copy.size())), 70000);
  EXPECT_EQ(copy, expected);

  // A short capacity bounds the copy but not the reported length.
  std::vector<unsigned char> shortCopy(16, 0xEE);
  // The return value is the full length even for a partial or refused copy, so a caller can learn
  // the size first. Byte 10 shows that the copy stopped at the capacity.
  EXPECT_EQ(scrGetCallData(2, shortCopy.data(), 10), 70000);
  EXPECT_TRUE(std::equal(shortCopy.begin(), shortCopy.begin() + 10, expected.begin()));
  EXPECT_EQ(shortCopy[10], 0xEE);
  EXPECT_EQ(scrGetCallData(2, shortCopy.data(), -1), 70000);
  EXPECT_EQ(shortCopy[0], expected[0]);

  // Calls that sent nothing, and calls that never happened, have no data.
  EXPECT_EQ(scrGetCallData(0, copy.data(), 10), 0);
  EXPECT_EQ(scrGetCallData(3, copy.data(), 10), 0);
}

TEST_F(ScriptedTest, ErrnoIsLeftOnlyWhenTheOutcomeSaysSo) {
  const Provider& p = Cpic();
  scrOutcome failure{};
  failure.Rc = CM_PRODUCT_SPECIFIC_ERROR;
  failure.SetErrno = 1;
  failure.Errno = 4711;
  for (scrVerb verb : {SCR_CMALLC, SCR_CMSEND, SCR_CMRCV, SCR_STARTUP, SCR_CMSPLN}) {
    scrPush(verb, &failure);
  }
  // Queued behind the failure for the same verb: the second cmallc returns the same code but has
  // no errno to set.
  scrPushRc(SCR_CMALLC, CM_PRODUCT_SPECIFIC_ERROR);

  CM_INT32 rc = -1;
  // Cleared before each call, or the 4711 left by the previous verb would satisfy the check.
  errno = 0;
  p.allc(convId, &rc);
  EXPECT_EQ(errno, 4711);
  EXPECT_EQ(rc, CM_PRODUCT_SPECIFIC_ERROR);

  unsigned char byte = 0;
  CM_INT32 length = 1, rts = 0;
  errno = 0;
  p.send(convId, &byte, &length, &rts, &rc);
  EXPECT_EQ(errno, 4711);

  CM_INT32 dataReceived = 0, received = 0, status = 0;
  errno = 0;
  p.rcv(convId, &byte, &length, &dataReceived, &received, &status, &rts, &rc);
  EXPECT_EQ(errno, 4711);

  errno = 0;
  // Startup has no return code pointer, so the outcome's Rc is its function result. A null data
  // pointer is accepted.
  EXPECT_EQ(p.startup(1, nullptr), CM_PRODUCT_SPECIFIC_ERROR);
  EXPECT_EQ(errno, 4711);

  unsigned char name[] = "NETA.LU1";
  length = 8;
  errno = 0;
  p.spln(convId, name, &length, &rc);
  EXPECT_EQ(errno, 4711);

  // Without SetErrno the provider leaves errno alone, whatever the return code.
  errno = 77;
  p.allc(convId, &rc);
  EXPECT_EQ(rc, CM_PRODUCT_SPECIFIC_ERROR);
  EXPECT_EQ(errno, 77);
}

TEST_F(ScriptedTest, ThreadsPushingAndCallingKeepEachVerbsOrder) {
  constexpr int kRounds = 200;
  constexpr int kBatch = 5;
  const Provider& p = Cpic();
  // Each worker owns one verb, so its own outcomes must come back in its own order.
  const struct {
    scrVerb verb;
    cciCmAllcProcType fn;
  } kWorkers[] = {{SCR_CMALLC, p.allc}, {SCR_CMFLUS, p.flus}, {SCR_CMDEAL, p.deal}};

  std::atomic<int> mismatches{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (const auto& worker : kWorkers) {
    threads.emplace_back([&worker, &mismatches] {
      for (int round = 0; round < kRounds; ++round) {
        // Codes run from 100 to 1099 and do not repeat within a worker, so a lost or swapped
        // outcome shows, and none equals CM_OK. The whole batch is pushed before it is taken, so
        // the worker does not reach the default.
        for (int i = 0; i < kBatch; ++i) scrPushRc(worker.verb, round * kBatch + i + 100);
        for (int i = 0; i < kBatch; ++i) {
          CM_INT32 rc = -1;
          worker.fn(convId, &rc);
          if (rc != round * kBatch + i + 100) ++mismatches;
        }
      }
    });
  }
  threads.emplace_back([&p, &mismatches] {
    std::vector<unsigned char> data(512, 0x5A);
    for (int i = 0; i < kRounds; ++i) {
      CM_INT32 length = static_cast<CM_INT32>(data.size()), rts = -1, rc = -1;
      p.send(convId, data.data(), &length, &rts, &rc);
      if (rc != CM_OK) ++mismatches;
    }
  });
  // A reader walks the record while it grows.
  std::thread reader([&done] {
    scrCall call{};
    while (!done) {
      const uint32_t count = scrCallCount();
      // With no record yet, count - 1 would wrap to the largest uint32_t.
      if (count > 0) scrGetCall(count - 1, &call);
    }
  });
  for (auto& t : threads) t.join();
  // Set after the writers have ended, so the reader runs alongside them throughout, and before its
  // join, which would otherwise wait for ever.
  done = true;
  reader.join();

  EXPECT_EQ(mismatches.load(), 0);
  for (const auto& worker : kWorkers) {
    EXPECT_EQ(scrVerbCount(worker.verb), static_cast<uint32_t>(kRounds * kBatch));
  }
  EXPECT_EQ(scrVerbCount(SCR_CMSEND), static_cast<uint32_t>(kRounds));
  // Three workers make 200 * 5 calls each and the sender 200, so the record holds 3200. The Allc()
  // below comes after this check because it adds one more.
  EXPECT_EQ(scrCallCount(), static_cast<uint32_t>(3 * kRounds * kBatch + kRounds));
  // Each queue was drained exactly: the next call gets the default.
  EXPECT_EQ(Allc(), CM_OK);
}

}  // namespace
