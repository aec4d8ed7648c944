// The provider loader. The procedure variables are process-wide and never cleared, so each case
// runs in a process of its own (the build registers them one by one).
#include <vector>

#include "module_fixture.h"

#if defined(_WIN32)
extern "C" {
// Declared by hand with plain pointers in place of the Windows handle types, so that this test
// needs neither the Windows headers nor their macros.
__declspec(dllimport) void* __stdcall LoadLibraryA(const char* fileName);
__declspec(dllimport) void* __stdcall GetProcAddress(void* module, const char* procName);
}
#else
#include <dlfcn.h>
#endif

namespace zeptest {
namespace {

// On Windows these are the system's codes for a module and a procedure that cannot be found. The
// test expects the same two numbers on the other platforms, where dlopen and dlsym give no such
// code.
constexpr int32_t kLibraryNotLoaded = 126;
constexpr int32_t kSymbolNotFound = 127;
// Fourteen characters, so the name and its NUL fit a sixteen-byte slot and must come back uncut in
// the report.
constexpr char kMissingLibrary[] = "nosuchcpic.lib";

// The address a library exports under `name`, found without the module.
void* Exported(const char* library, const char* name) {
#if defined(_WIN32)
  // Loading a library the process already holds gives the same module again, so this address can
  // be compared with the one the loader bound.
  return GetProcAddress(LoadLibraryA(library), name);
#else
  return dlsym(dlopen(library, RTLD_NOW | RTLD_LOCAL), name);
#endif
}

// Each procedure variable has a function pointer type of its own; as void* they fit one list and
// compare with what Exported returns.
template <typename Proc>
void* Address(Proc proc) {
  return reinterpret_cast<void*>(proc);
}

// The eighteen values are copied at the moment of the call. Call it again after each load; a
// vector kept from before shows the old state.
std::vector<void*> AllVariables() {
  return {Address(StartUpProc), Address(CmInitProc), Address(CmAllcProc), Address(CmEplnProc),
          Address(CmSltpProc),  Address(CmAccpProc), Address(CmWaitProc), Address(CmSdtProc),
          Address(CmDealProc),  Address(CmRcvProc),  Address(CmSendProc), Address(CmFlusProc),
          Address(CmStpnProc),  Address(CmSplnProc), Address(CmSmnProc),  Address(CmScspProc),
          Address(CmScstProc),  Address(CmScsuProc)};
}

class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    area_ = xihThreadArea();
    std::memset(area_, 0, sizeof *area_);
    env_.ThreadArea = area_;
    channel_ = BlankChannel();
    block_.ErrorInserts = &inserts_;
    xcsSetSink(&CollectLine, nullptr);
    cmemSetSink(&CollectLine, nullptr);
    cmemReset();
    for (void* variable : AllVariables()) ASSERT_EQ(variable, nullptr) << "needs a fresh process";
  }

  // A null name leaves its slot unset. The thread area is wiped just before the call, so
  // ExpectLoadFailure can count history entries from index 0 even in a case that loads several
  // times.
  uint32_t Load(const char* first, const char* second) {
    SetSlot(channel_.ProviderLibrary[0], first);
    SetSlot(channel_.ProviderLibrary[1], second);
    cmemReset();
    std::memset(area_, 0, sizeof *area_);
    return cciLu62LoadDLLs(&env_, &channel_, &block_);
  }

  void ExpectLoadFailure(int32_t number1, const char* text1) {
    ExpectedReport expected{CCI_RC_LOAD_FAILED, number1, 0, text1, "APPC", nullptr};
    ExpectOneReport(&expected);
    // The upper half of the second entry tells the outcomes apart: 0x9220 after a failed load, 0
    // after the successful call checked in ASecondLibraryIsLoadedEvenWhenTheFirstSuppliedAll. A
    // depth of 0 shows that the failing path also leaves the call stack balanced.
    EXPECT_EQ(area_->FuncHistory[0], 0xF0002026u);
    EXPECT_EQ(area_->FuncHistory[1], 0x92202026u);
    EXPECT_EQ(area_->StackDepth, 0);
  }

  ThreadDiagArea* area_ = nullptr;
  cciCallEnv env_{};
  cciChannelDef channel_{};
  cciConvBlock block_{};
  cciErrorInserts inserts_{};
};

TEST_F(LoaderTest, BothSlotsUnsetNamesTheFirstEntryPoint) {
  EXPECT_EQ(Load(nullptr, nullptr), CCI_RC_LOAD_FAILED);
  ExpectLoadFailure(0, "WinCPICStartup");
  for (void* variable : AllVariables()) EXPECT_EQ(variable, nullptr);
}

TEST_F(LoaderTest, AnUnloadableFirstLibraryStopsBeforeTheSecond) {
  // The second slot names a library that could supply every entry point, so variables that are
  // still null prove it was not tried.
  EXPECT_EQ(Load(kMissingLibrary, kScriptedLibrary), CCI_RC_LOAD_FAILED);
  ExpectLoadFailure(kLibraryNotLoaded, kMissingLibrary);
  for (void* variable : AllVariables()) EXPECT_EQ(variable, nullptr);

  // An empty name is a name like any other, and no library has it.
  EXPECT_EQ(Load("", kScriptedLibrary), CCI_RC_LOAD_FAILED);
  ExpectLoadFailure(kLibraryNotLoaded, "");
}

TEST_F(LoaderTest, AMissingEntryPointIsReportedAndALaterCallResolvesOnlyIt) {
  EXPECT_EQ(Load(kNoStartUpLibrary, nullptr), CCI_RC_LOAD_FAILED);
  ExpectLoadFailure(kSymbolNotFound, "WinCPICStartup");
  EXPECT_EQ(StartUpProc, nullptr);
  // One missing entry point does not end the lookup: the others are bound although the call as a
  // whole fails.
  EXPECT_EQ(Address(CmInitProc), Exported(kNoStartUpLibrary, "cminit"));
  EXPECT_EQ(Address(CmScsuProc), Exported(kNoStartUpLibrary, "xcscsu"));

  EXPECT_EQ(Load(kScriptedLibrary, nullptr), 0u);
  ExpectOneReport(nullptr);
  EXPECT_EQ(Address(StartUpProc), Exported(kScriptedLibrary, "WinCPICStartup"));
  EXPECT_EQ(Address(CmInitProc), Exported(kNoStartUpLibrary, "cminit")) << "kept from before";
}

TEST_F(LoaderTest, ASecondLibraryIsLoadedEvenWhenTheFirstSuppliedAll) {
  // The result is a failure although every variable ends up bound, so the return code alone does
  // not tell whether the verbs can be called.
  EXPECT_EQ(Load(kScriptedLibrary, kMissingLibrary), CCI_RC_LOAD_FAILED);
  ExpectLoadFailure(kLibraryNotLoaded, kMissingLibrary);
  for (void* variable : AllVariables()) EXPECT_NE(variable, nullptr);

  // Once every variable is bound, nothing is loaded, looked up or reported.
  EXPECT_EQ(Load(kMissingLibrary, kMissingLibrary), 0u);
  ExpectOneReport(nullptr);
  EXPECT_EQ(area_->FuncHistory[1], 0x00002026u);
}

TEST_F(LoaderTest, AnEntryPointFoundOnlyInTheSecondLibraryComesFromIt) {
  EXPECT_EQ(Load(kNoSendLibrary, kScriptedLibrary), 0u);
  ExpectOneReport(nullptr);
  EXPECT_EQ(Address(CmSendProc), Exported(kScriptedLibrary, "cmsend"));
  EXPECT_EQ(Address(CmRcvProc), Exported(kNoSendLibrary, "cmrcv"));
  EXPECT_EQ(Address(StartUpProc), Exported(kNoSendLibrary, "WinCPICStartup"));
  // Shows that the two libraries export different addresses; otherwise the comparisons above could
  // not tell which one supplied a verb.
  EXPECT_NE(Address(CmRcvProc), Exported(kScriptedLibrary, "cmrcv"));
}

TEST_F(LoaderTest, ASlotWithoutNulIsReadWithinItsSixteenBytes) {
  // Copied without a NUL on purpose. The second slot follows directly in the array, so a read past
  // sixteen bytes would append its name to the reported text.
  std::memcpy(channel_.ProviderLibrary[0], "ABCDEFGHIJKLMNOP", 16);
  SetSlot(channel_.ProviderLibrary[1], kScriptedLibrary);
  cmemReset();
  EXPECT_EQ(cciLu62LoadDLLs(&env_, &channel_, &block_), CCI_RC_LOAD_FAILED);
  ExpectLoadFailure(kLibraryNotLoaded, "ABCDEFGHIJKLMNOP");
}

// Allocation and acceptance before a successful load name the first unbound entry point and call
// nothing; the start-up they skipped still happens on the first bound allocation.
TEST_F(LoaderTest, UnboundVerbsRefuseAllocationAndAcceptanceWithoutCallingThem) {
  SetField(channel_.TpName, "TPNAME1");
  const ExpectedReport unbound{CCI_RC_LOAD_FAILED, 0, 0, "WinCPICStartup", "APPC", nullptr};
  auto expect_refused = [&](const char* what, auto call, bool sets_fail_flag) {
    SCOPED_TRACE(what);
    cmemReset();
    std::memset(area_, 0, sizeof *area_);
    // Neither 0 nor 1, so the check below tells a flag that was set from one that was left alone.
    uint32_t fail_flag = 7;
    EXPECT_EQ(call(&fail_flag), CCI_RC_LOAD_FAILED);
    ExpectOneReport(&unbound);
    EXPECT_EQ(fail_flag, sets_fail_flag ? 1u : 7u);
    EXPECT_EQ(area_->StackDepth, 0);
    EXPECT_EQ(area_->HistoryIndex, 2);
  };
  auto allocate = [&](uint32_t* fail_flag) {
    return cciLu62AllocConv(&env_, &channel_, &block_, fail_flag);
  };
  auto accept = [&](uint32_t*) { return cciLu62AcceptConv(&env_, &channel_, &block_); };

  expect_refused("allocation, nothing loaded", allocate, true);
  expect_refused("acceptance, nothing loaded", accept, false);
  // An identifier other than all 0xFF counts as given, which turns the acceptance into an
  // adoption. It is set back below, so that the later calls accept again.
  std::memset(channel_.GivenConversationId, 0x01, sizeof channel_.GivenConversationId);
  expect_refused("adoption, nothing loaded", accept, false);
  std::memset(channel_.GivenConversationId, 0xFF, sizeof channel_.GivenConversationId);

  // All but WinCPICStartup bound: still refused.
  scrReset();
  ASSERT_EQ(Load(kNoStartUpLibrary, nullptr), CCI_RC_LOAD_FAILED);
  expect_refused("allocation, start-up unbound", allocate, true);
  expect_refused("acceptance, start-up unbound", accept, false);

  ASSERT_EQ(Load(kScriptedLibrary, nullptr), 0u);
  uint32_t fail_flag = 0;
  EXPECT_EQ(cciLu62AllocConv(&env_, &channel_, &block_, &fail_flag), 0u);
  EXPECT_EQ(fail_flag, 0u);
  EXPECT_EQ(scrVerbCount(SCR_STARTUP), 1u);
}

}  // namespace
}  // namespace zeptest
