// The auxiliary entry points: memory blocks through the common-services library, and the entry
// points that only leave their frame in the thread's history.
#include <functional>
#include <optional>
#include <vector>

#include "module_fixture.h"

namespace zeptest {
namespace {

// Checks the auxiliary entry points, which make no provider verb: memory blocks pass through to
// the common-services library, and the others return 0, some of them leaving an entry and an exit
// word in the thread's history. A table runs each call from a clean state and compares result,
// history, report, host counters and the caller's pointer. Two further tests look at where the
// words go: at the stack depth found on entry, and into the area the environment names or, for the
// checks, the one in the thread slot.
constexpr uint32_t kHostNoStorage = 0x20006001;     // the stand-in's "no storage"
constexpr uint32_t kHostBadParameter = 0x20006002;  // the stand-in's refusal of a foreign block

// Lines the stand-in writes (a refused free says so) go to the test's collection, not stderr.
class CollectedOutput {
 public:
  CollectedOutput() { xcsSetSink(&CollectLine, nullptr); }
  ~CollectedOutput() { xcsSetSink(nullptr, nullptr); }
  // A copy's destructor would take the sink away while the original is still in scope.
  CollectedOutput(const CollectedOutput&) = delete;
  CollectedOutput& operator=(const CollectedOutput&) = delete;
};

class AuxiliaryTest : public ModuleTest {
 protected:
  void ResetAll() {
    scrReset();
    cmemReset();
    xcsReset();
    // Has to come before the trace switch is set, since it clears the whole area, that switch
    // included.
    std::memset(area_, 0, sizeof *area_);
    // With the entry and exit traces on, every frame step also shows as a trace call.
    area_->TraceActive = 1;
  }
};

TEST_F(AuxiliaryTest, EachEntryPointGivesItsResultRecordsReportAndBlock) {
  // What became of the caller's pointer variable: left alone, set to null, or given a block.
  enum class BlockOut { kUntouched, kNull, kHandedOut };
  struct Row {
    const char* what;
    std::function<uint32_t(void**)> call;  // gets the address of the caller's pointer variable
    uint32_t result;
    std::vector<uint32_t> history;
    std::optional<ExpectedReport> report;
    BlockOut block_out;
    uint32_t get_mem_calls;
    uint32_t free_mem_calls;
  };
  const CollectedOutput output;
  // Its address serves two purposes: an argument the entry points are to leave alone, and a block
  // the host did not hand out, which FreeMem must get refused.
  int foreign = 0;
  // Zeroed, so its thread area is null and the row that uses it expects an empty history.
  cciCallEnv no_area_env{};
  // clang-format off
  const std::vector<Row> rows = {
      {"GetUniversalAddress", [&](void**) { return cciLu62GetUniversalAddress(&env_, &foreign, &foreign); },
       0, {0xF0002020, 0x00002020}, std::nullopt, BlockOut::kUntouched, 0, 0},
      {"GetUniversalAddress without a thread area",
       [&](void**) { return cciLu62GetUniversalAddress(&no_area_env, nullptr, nullptr); }, 0, {},
       std::nullopt, BlockOut::kUntouched, 0, 0},
      {"SetBuffers", [&](void**) { return cciLu62SetBuffers(&env_, &foreign, &foreign); }, 0,
       {0xF0002021, 0x00002021}, std::nullopt, BlockOut::kUntouched, 0, 0},
      {"GetNameandAddress",
       [&](void**) { return cciLu62GetNameandAddress(&foreign, &foreign, &foreign); }, 0, {},
       std::nullopt, BlockOut::kUntouched, 0, 0},
      {"CheckComms", [](void**) { return cciLu62CheckComms(); }, 0, {0xF000202E, 0x0000202E},
       std::nullopt, BlockOut::kUntouched, 0, 0},
      {"CheckConfig", [&](void**) { return cciLu62CheckConfig(&foreign); }, 0,
       {0xF000202F, 0x0000202F}, std::nullopt, BlockOut::kUntouched, 0, 0},
      {"AllocMem", [&](void** out) { return cciLu62AllocMem(&env_, &block_, 0, 64, out); }, 0, {},
       std::nullopt, BlockOut::kHandedOut, 1, 0},
      {"AllocMem with a null environment",
       [&](void** out) { return cciLu62AllocMem(nullptr, &block_, 0, 64, out); }, 0, {},
       std::nullopt, BlockOut::kHandedOut, 1, 0},
      {"AllocMem refused",
       [&](void** out) {
         // Armed inside the call, because the loop runs ResetAll first and the row is to start
         // from a reset host. The 1 makes the very next request fail.
         xcsFailGetMemAt(1, kHostNoStorage);
         return cciLu62AllocMem(&env_, &block_, 0, 64, out);
       },
       kHostNoStorage, {}, ExpectedReport{kHostNoStorage, 0, 0, nullptr, nullptr, nullptr},
       BlockOut::kNull, 1, 0},
      {"AllocMem refused with a code of the host's own",
       [&](void** out) {
         // The host's code comes back and is reported as it is, without being mapped to one of the
         // module's own reasons.
         xcsFailGetMemAt(1, 0x7654321);
         return cciLu62AllocMem(&env_, &block_, 0, 64, out);
       },
       0x7654321, {}, ExpectedReport{0x7654321, 0, 0, nullptr, nullptr, nullptr}, BlockOut::kNull,
       1, 0},
      {"FreeMem of a block the host never handed out",
       [&](void**) { return cciLu62FreeMem(&env_, &block_, &foreign); }, kHostBadParameter, {},
       std::nullopt, BlockOut::kUntouched, 0, 1},
      {"FreeMem of null", [&](void**) { return cciLu62FreeMem(&env_, &block_, nullptr); }, 0, {},
       std::nullopt, BlockOut::kUntouched, 0, 1},
  };
  // clang-format on

  int sentinel = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ResetAll();
    // Zeroed so that the check at the end of the loop would show any flag the call sets.
    env_.Flags = 0;
    unsigned char block_before[sizeof block_];
    std::memcpy(block_before, &block_, sizeof block_);
    // A valid address that no allocation returns, so an untouched pointer can be told from a null
    // one and from a real block.
    void* block_out = &sentinel;

    EXPECT_EQ(row.call(&block_out), row.result);

    EXPECT_EQ(History(), row.history);
    ExpectBalanced();
    xcsCounters counters;
    xcsGetCounters(&counters);
    // A frame leaves two words, entry and exit, and makes one trace call for each. A history of 2
    // words therefore means 1 and 1, and an empty one 0 and 0.
    EXPECT_EQ(counters.FncEntryCalls, row.history.size() / 2);
    EXPECT_EQ(counters.FncRetcodeCalls, row.history.size() / 2);
    EXPECT_EQ(counters.GetMemCalls, row.get_mem_calls);
    // The counters were read before the switch below gives a block back, so the rows that hand one
    // out expect 0 here.
    EXPECT_EQ(counters.FreeMemCalls, row.free_mem_calls);

    if (row.report) {
      ExpectOneReport(&*row.report);
    } else {
      ExpectOneReport(nullptr);
    }

    switch (row.block_out) {
      case BlockOut::kUntouched:
        EXPECT_EQ(block_out, &sentinel);
        break;
      case BlockOut::kNull:
        EXPECT_EQ(block_out, nullptr);
        break;
      case BlockOut::kHandedOut:
        // These two must stop the test: freeing null also returns 0, which would make the check
        // below meaningless, and the sentinel is not a block to free.
        ASSERT_NE(block_out, nullptr);
        ASSERT_NE(block_out, &sentinel);
        EXPECT_EQ(cciLu62FreeMem(&env_, &block_, block_out), 0u) << "the host's own block";
        break;
    }

    // No verb, no change to the caller's records.
    EXPECT_EQ(scrCallCount(), 0u);
    EXPECT_EQ(env_.Flags, 0u);
    EXPECT_EQ(std::memcmp(&block_, block_before, sizeof block_), 0);
  }
}

// Starts at depth 3 and history index 10 instead of 0, so a frame written at a fixed place would
// show. The entry word must land in stack slot 3 and history slot 10, the exit word in slot 11,
// and the depth must be 3 again afterwards.
TEST_F(AuxiliaryTest, FramedEntryPointsWriteAtTheDepthOnEntryAndLeaveTheirArguments) {
  using Entry = uint32_t (*)(cciCallEnv*, void*, void*);
  const struct {
    const char* what;
    Entry entry;
    uint16_t id;
  } rows[] = {{"GetUniversalAddress", &cciLu62GetUniversalAddress, 0x2020},
              {"SetBuffers", &cciLu62SetBuffers, 0x2021}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::memset(area_, 0, sizeof *area_);
    area_->StackDepth = 3;
    area_->HistoryIndex = 10;
    // Marks the slots on both sides of slot 3, to show that the frame writes its own and no
    // neighbour.
    area_->FuncStack[2] = 0xAAAAAAAA;
    area_->FuncStack[4] = 0xBBBBBBBB;
    unsigned char second[16];
    unsigned char third[16];
    // Two different fill patterns, so a write into either argument, or a copy from one to the
    // other, is noticed.
    std::memset(second, 0x5A, sizeof second);
    std::memset(third, 0xA5, sizeof third);

    EXPECT_EQ(row.entry(&env_, second, third), 0u);

    EXPECT_EQ(area_->FuncStack[3], CCI_ENTRY_MARK | row.id);
    EXPECT_EQ(area_->FuncStack[2], 0xAAAAAAAAu);
    EXPECT_EQ(area_->FuncStack[4], 0xBBBBBBBBu);
    EXPECT_EQ(area_->StackDepth, 3);
    EXPECT_EQ(area_->HistoryIndex, 12);
    EXPECT_EQ(area_->FuncHistory[10], CCI_ENTRY_MARK | row.id);
    EXPECT_EQ(area_->FuncHistory[11], uint32_t{row.id});
    for (size_t i = 0; i < sizeof second; ++i) {
      EXPECT_EQ(second[i], 0x5A);
      EXPECT_EQ(third[i], 0xA5);
    }
  }
}

TEST_F(AuxiliaryTest, ChecksTakeTheAreaFromTheThreadSlotAtEachCall) {
  // With tracing off the entry counter would stay at 0 in any case, and the check on it below
  // would prove nothing.
  area_->TraceActive = 1;
  // env_ still names area_, but the checks get no environment: with the slot empty there is
  // nowhere to write.
  xihClearThreadArea();
  EXPECT_EQ(cciLu62CheckComms(), 0u);
  EXPECT_EQ(cciLu62CheckConfig(nullptr), 0u);
  EXPECT_EQ(area_->HistoryIndex, 0);
  EXPECT_EQ(area_->StackDepth, 0);
  xcsCounters counters;
  xcsGetCounters(&counters);
  EXPECT_EQ(counters.FncEntryCalls, 0u);

  // A new area in the slot is the one written, not the one the thread had before.
  ThreadDiagArea* fresh = xihThreadArea();
  ASSERT_NE(fresh, nullptr);
  // The rest depends on two distinct areas; if the slot gave back the old one, the closing check
  // on area_ could not hold.
  ASSERT_NE(fresh, area_);
  EXPECT_EQ(cciLu62CheckComms(), 0u);
  EXPECT_EQ(cciLu62CheckConfig(nullptr), 0u);
  EXPECT_EQ(std::vector<uint32_t>(fresh->FuncHistory, fresh->FuncHistory + fresh->HistoryIndex),
            (std::vector<uint32_t>{0xF000202E, 0x0000202E, 0xF000202F, 0x0000202F}));
  // Both calls ran at depth 0, so the second wrote its entry word over the first one's. The
  // history keeps both.
  EXPECT_EQ(fresh->FuncStack[0], 0xF000202Fu);
  EXPECT_EQ(fresh->StackDepth, 0);
  EXPECT_EQ(area_->HistoryIndex, 0);
}

}  // namespace
}  // namespace zeptest
