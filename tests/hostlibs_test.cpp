// Tests of the two host-service stand-ins: what the module and its tests rely on them for.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cmem_host.h"
#include "xcs_host.h"

#if defined(_WIN32)
extern "C" __declspec(dllimport) void* __stdcall TlsGetValue(unsigned long index);
static void* SlotValue() {
  return TlsGetValue(xihTLSIndex);
}
#else
#include <pthread.h>
static void* SlotValue() {
  return pthread_getspecific(static_cast<pthread_key_t>(xihTLSIndex));
}
#endif

namespace {

// Collects the lines both libraries write. Like a sink that writes a file, it leaves errno
// changed behind it.
struct Lines {
  std::vector<std::string> lines;
  static void Sink(void* context, const char* line) {
    static_cast<Lines*>(context)->lines.emplace_back(line);
    errno = EIO;
  }
  bool Has(const std::string& part) const {
    for (const auto& line : lines) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

class HostLibs : public ::testing::Test {
 protected:
  void SetUp() override {
    xcsReset();
    cmemReset();
    xcsSetSink(&Lines::Sink, &xcs_lines_);
    cmemSetSink(&Lines::Sink, &cmem_lines_);
  }
  void TearDown() override {
    xtrSetTrace(0);
    cmemSetBufferFill(0);
    xcsSetSink(nullptr, nullptr);
    cmemSetSink(nullptr, nullptr);
  }

  Lines xcs_lines_;
  Lines cmem_lines_;
};

cmemCounters CmemCounters() {
  cmemCounters counters{};
  cmemGetCounters(&counters);
  return counters;
}

xcsCounters XcsCounters() {
  xcsCounters counters{};
  xcsGetCounters(&counters);
  return counters;
}

// ---- error report inserts ----------------------------------------------------------------

TEST_F(HostLibs, ReportStoresInsertsCutAt256AndNullAsEmpty) {
  const std::string exact(256, 'e');
  const std::string longer = std::string(256, 'L') + "-never stored";
  constexpr struct {
    const char* name;
    int which;  // 0: short, 1: exactly 256, 2: longer than 256, 3: null
  } kRows[] = {{"short", 0}, {"exactly 256", 1}, {"longer", 2}, {"null", 3}};

  uint32_t index = 0;
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    const char* text = row.which == 0   ? "LUNAME"
                       : row.which == 1 ? exact.c_str()
                       : row.which == 2 ? longer.c_str()
                                        : nullptr;
    const std::string expected = row.which == 0   ? "LUNAME"
                                 : row.which == 1 ? exact
                                 : row.which == 2 ? std::string(256, 'L')
                                                  : std::string();

    // Stale content from an earlier report must not survive in any text.
    cciErrorInserts inserts;
    std::memset(&inserts, 'x', sizeof inserts);
    cciConvBlock block{};
    block.ErrorInserts = &inserts;
    cciReportError(&block, CCI_RC_COMMS_ERROR, 20, -7, text, "CPI-C", text);

    EXPECT_EQ(inserts.Reason, CCI_RC_COMMS_ERROR);
    EXPECT_EQ(inserts.Number1, 20);
    EXPECT_EQ(inserts.Number2, -7);
    EXPECT_EQ(std::string(inserts.Text1), expected);
    EXPECT_STREQ(inserts.Text2, "CPI-C");
    EXPECT_EQ(std::string(inserts.Text3), expected);
    EXPECT_EQ(inserts.Text1[CCI_INSERT_TEXT_SIZE - 1], '\0');

    cmemReport report{};
    ASSERT_EQ(cmemGetReport(index++, &report), 1);
    EXPECT_EQ(report.Reason, CCI_RC_COMMS_ERROR);
    EXPECT_EQ(report.Number1, 20);
    EXPECT_EQ(report.Number2, -7);
    EXPECT_EQ(report.TextPresent[0], row.which == 3 ? 0 : 1);
    EXPECT_EQ(report.TextPresent[1], 1);
    EXPECT_EQ(std::string(report.Text[0]), expected);
    EXPECT_EQ(std::string(report.Text[2]), expected);
  }
  EXPECT_EQ(cmemGetReport(index, nullptr), 0);
  EXPECT_EQ(CmemCounters().ReportCalls, 4u);
  ASSERT_EQ(cmem_lines_.lines.size(), 4u);
  EXPECT_NE(cmem_lines_.lines[3].find("0x20009213"), std::string::npos);
  EXPECT_NE(cmem_lines_.lines[3].find("text1 (null)"), std::string::npos);
}

TEST_F(HostLibs, ReportWithoutInsertsAreaIsStillRecordedAndOldestReportsAreDropped) {
  cciConvBlock block{};  // ErrorInserts null
  cciReportError(&block, CCI_RC_LOAD_FAILED, 126, 0, "libcpic.so", nullptr, nullptr);
  cciReportError(nullptr, CCI_RC_NO_TP_NAME, 0, 0, nullptr, nullptr, nullptr);
  cmemReport report{};
  ASSERT_EQ(cmemGetReport(1, &report), 1);
  EXPECT_EQ(report.Reason, CCI_RC_NO_TP_NAME);

  for (int32_t i = 0; i < 300; ++i) cciReportError(nullptr, 1, i, 0, nullptr, nullptr, nullptr);
  // 302 reports so far: the first 46 are gone, the last 256 remain under their own index.
  EXPECT_EQ(cmemGetReport(45, &report), 0);
  ASSERT_EQ(cmemGetReport(46, &report), 1);
  EXPECT_EQ(report.Number1, 44);
  ASSERT_EQ(cmemGetReport(301, &report), 1);
  EXPECT_EQ(report.Number1, 299);
  EXPECT_EQ(cmemGetReport(302, &report), 0);
}

// ---- chosen failures ---------------------------------------------------------------------

TEST_F(HostLibs, ChosenFailureHitsExactlyTheNthCallOnce) {
  struct Row {
    const char* name;
    std::function<void(uint32_t n, uint32_t code)> arm;
    std::function<uint32_t()> call;  // one call; frees what it got
  };
  cciCallEnv env{};
  cciConvBlock block{};
  // clang-format off
  const Row rows[] = {
      {"ccxAllocMem", cmemFailAllocAt,
       [&] {
         void* buffer = &block;  // a failing call must leave this untouched
         uint32_t rc = ccxAllocMem(&env, &block, 0, 32762, &buffer);
         if (rc == 0) {
           EXPECT_NE(buffer, &block);
           ccxFreeMem(&env, &block, buffer);
         } else {
           EXPECT_EQ(buffer, &block);
         }
         return rc;
       }},
      {"cciCommsTrace", cmemFailCommsTraceAt,
       [&] { return cciCommsTrace(&env, &block, XTR_COMM_SENT, "TSH ", 4); }},
      {"xcsGetMem", xcsFailGetMemAt,
       [&] {
         void* memory = &block;
         uint32_t rc = xcsGetMem(CCI_COMPONENT_COMMS, 0x1E, 100, 0, &memory);
         if (rc == 0) {
           EXPECT_NE(memory, &block);
           xcsFreeMem(CCI_COMPONENT_COMMS, memory);
         } else {
           EXPECT_EQ(memory, &block);
         }
         return rc;
       }},
  };
  // clang-format on
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.arm(3, 0x20009999u);
    EXPECT_EQ(row.call(), 0u);
    EXPECT_EQ(row.call(), 0u);
    EXPECT_EQ(row.call(), 0x20009999u);
    EXPECT_EQ(row.call(), 0u);
    row.arm(1, 0x12345678u);
    row.arm(0, 0x12345678u);  // switched off again before it fires
    EXPECT_EQ(row.call(), 0u);
  }
  const cmemCounters counters = CmemCounters();
  EXPECT_EQ(counters.AllocCalls, 5u);
  EXPECT_EQ(counters.AllocFailures, 1u);
  EXPECT_EQ(counters.FreeCalls, 4u);
  EXPECT_EQ(counters.Outstanding, 0u);
  EXPECT_EQ(counters.CommsTraceCalls, 5u);
  EXPECT_EQ(XcsCounters().GetMemCalls, 5u);
}

TEST_F(HostLibs, BuffersAreCountedAndAWrongFreeIsRefused) {
  cciCallEnv env{};
  cciConvBlock block{};
  void* first = nullptr;
  void* second = nullptr;
  ASSERT_EQ(ccxAllocMem(&env, &block, 0, 8, &first), 0u);
  ASSERT_EQ(ccxAllocMem(&env, &block, 0, 32762, &second), 0u);
  EXPECT_EQ(CmemCounters().Outstanding, 2u);
  EXPECT_EQ(CmemCounters().LastAllocSize, 32762u);

  static_cast<unsigned char*>(first)[0] = 0x54;
  EXPECT_EQ(ccxFreeMem(&env, &block, first), 0u);
  EXPECT_EQ(CmemCounters().LastFreedFirstByte, 0x54);
  // A second free of the same buffer would corrupt the heap; it is refused and reported.
  EXPECT_NE(ccxFreeMem(&env, &block, first), 0u);
  EXPECT_EQ(ccxFreeMem(&env, &block, nullptr), 0u);
  cmemCounters counters = CmemCounters();
  EXPECT_EQ(counters.FreeCalls, 3u);
  EXPECT_EQ(counters.Outstanding, 1u);
  EXPECT_EQ(counters.LastFreedFirstByte, 0x54);
  EXPECT_TRUE(cmem_lines_.Has("was not handed out"));

  // A reset starts the count afresh; freeing a buffer from before it must not wrap the count.
  cmemReset();
  EXPECT_EQ(ccxFreeMem(&env, &block, second), 0u);
  EXPECT_EQ(CmemCounters().Outstanding, 0u);
}

// A thread's own buffers come back to it: the next request of the same size gets the buffer it
// gave back, as it left it unless the fill is on, and a request of another size gets another.
TEST_F(HostLibs, AGivenBackBufferServesTheThreadsNextRequestOfItsSize) {
  // On a thread of its own, which keeps no buffer yet.
  std::thread([] {
    cciCallEnv env{};
    cciConvBlock block{};
    constexpr uint32_t kSize = 32762;
    const uint32_t live = cmemLiveBuffers();
    void* first = nullptr;
    ASSERT_EQ(ccxAllocMem(&env, &block, 0, kSize, &first), 0u);
    std::memset(first, '?', kSize);
    ASSERT_EQ(ccxFreeMem(&env, &block, first), 0u);

    void* other_size = nullptr;
    ASSERT_EQ(ccxAllocMem(&env, &block, 0, 8, &other_size), 0u);
    EXPECT_NE(other_size, first);
    void* again = nullptr;
    ASSERT_EQ(ccxAllocMem(&env, &block, 0, kSize, &again), 0u);
    EXPECT_EQ(again, first);
    EXPECT_EQ(static_cast<unsigned char*>(again)[kSize - 1], '?') << "not filled while off";
    EXPECT_EQ(CmemCounters().Outstanding, 2u);
    EXPECT_EQ(cmemLiveBuffers(), live + 2);

    // With the fill on, every buffer handed out reads the same, new or given back before.
    cmemSetBufferFill(1);
    ASSERT_EQ(ccxFreeMem(&env, &block, again), 0u);
    void* fresh = nullptr;
    void* filled = nullptr;
    ASSERT_EQ(ccxAllocMem(&env, &block, 0, kSize + 1, &fresh), 0u);
    ASSERT_EQ(ccxAllocMem(&env, &block, 0, kSize, &filled), 0u);
    EXPECT_EQ(filled, first);
    for (void* buffer : {fresh, filled}) {
      const auto* bytes = static_cast<const unsigned char*>(buffer);
      EXPECT_EQ(std::count(bytes, bytes + kSize, 0xA5), static_cast<std::ptrdiff_t>(kSize));
    }

    // A buffer given back is refused a second time, even while the thread keeps it.
    for (void* buffer : {other_size, fresh, filled}) {
      EXPECT_EQ(ccxFreeMem(&env, &block, buffer), 0u);
    }
    EXPECT_NE(ccxFreeMem(&env, &block, filled), 0u);
    const cmemCounters counters = CmemCounters();
    EXPECT_EQ(counters.Outstanding, 0u);
    EXPECT_EQ(counters.AllocCalls, 5u);
    EXPECT_EQ(counters.FreeCalls, 6u);
    EXPECT_EQ(cmemLiveBuffers(), live + 3);  // kept by this thread until it ends
  }).join();
}

// Many threads at once, each counting, handing out, giving back its own buffers and those of
// another thread: no count is lost without the lock, and no buffer is handed out twice.
TEST_F(HostLibs, ConcurrentCallsKeepExactCountsAndBuffersApart) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  const uint32_t live = cmemLiveBuffers();
  std::vector<std::vector<void*>> passed(kThreads);
  std::vector<int> overlaps(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      cciCallEnv env{};
      cciConvBlock block{};
      for (int i = 0; i < kRounds; ++i) {
        xtr_comm(XTR_COMM_SENT, "TSH ", 4, nullptr);
        void* mine = nullptr;
        void* given = nullptr;
        if (ccxAllocMem(&env, &block, 0, 32762, &mine) != 0) continue;
        if (ccxAllocMem(&env, &block, 0, 32762, &given) != 0) continue;
        // A buffer handed out to two holders at once would show the other's mark.
        static_cast<unsigned char*>(mine)[0] = static_cast<unsigned char>(t);
        static_cast<unsigned char*>(given)[0] = static_cast<unsigned char>(t + kThreads);
        if (static_cast<unsigned char*>(mine)[0] != t) ++overlaps[t];
        ccxFreeMem(&env, &block, mine);
        passed[t].push_back(given);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Given back by a thread that did not get them, which then ends.
  std::thread([&] {
    cciCallEnv env{};
    cciConvBlock block{};
    for (const auto& buffers : passed) {
      for (void* buffer : buffers) EXPECT_EQ(ccxFreeMem(&env, &block, buffer), 0u);
    }
  }).join();

  const uint32_t calls = kThreads * kRounds;
  EXPECT_EQ(XcsCounters().CommCalls, calls);
  const cmemCounters counters = CmemCounters();
  EXPECT_EQ(counters.AllocCalls, 2 * calls);
  EXPECT_EQ(counters.AllocFailures, 0u);
  EXPECT_EQ(counters.FreeCalls, 2 * calls);
  EXPECT_EQ(counters.Outstanding, 0u);
  EXPECT_EQ(overlaps, std::vector<int>(kThreads, 0));
  EXPECT_EQ(cmemLiveBuffers(), live) << "every thread's kept buffers went back when it ended";
}

// ---- thread area ---------------------------------------------------------------------------

TEST_F(HostLibs, ThreadAreaLivesUnderTheTlsIndexPerThread) {
  ThreadDiagArea* mine = xihThreadArea();
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(SlotValue(), mine);
  EXPECT_EQ(xihThreadArea(), mine);

  const uint32_t live_before = xihLiveThreadAreas();
  ThreadDiagArea* theirs = nullptr;
  void* their_slot_before = &theirs;
  void* their_slot_after = nullptr;
  uint32_t live_with_theirs = 0;
  std::thread other([&] {
    their_slot_before = SlotValue();
    theirs = xihThreadArea();
    their_slot_after = SlotValue();
    live_with_theirs = xihLiveThreadAreas();
  });
  other.join();
  EXPECT_EQ(their_slot_before, nullptr);
  ASSERT_NE(theirs, nullptr);
  EXPECT_EQ(their_slot_after, theirs);
  EXPECT_NE(theirs, mine);
  EXPECT_EQ(SlotValue(), mine);
  EXPECT_EQ(live_with_theirs, live_before + 1);
  EXPECT_EQ(xihLiveThreadAreas(), live_before) << "freed when its thread ended";

  mine->HistoryIndex = 17;
  xihClearThreadArea();
  EXPECT_EQ(SlotValue(), nullptr);
  ThreadDiagArea* fresh = xihThreadArea();
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, mine);
  EXPECT_EQ(SlotValue(), fresh);
  EXPECT_EQ(fresh->HistoryIndex, 0);
  EXPECT_EQ(mine->HistoryIndex, 17);  // cleared from the slot, not freed

  xtrSetTrace(1);
  EXPECT_NE(xtrTraceIsOn, 0);
  EXPECT_EQ(fresh->TraceActive, 1u);
  xtrSetTrace(0);
  EXPECT_EQ(xtrTraceIsOn, 0);
  EXPECT_EQ(fresh->TraceActive, 0u);
}

// A host that starts a thread per conversation: what the stand-ins give each thread (its areas,
// the receive buffers it keeps) goes when the thread ends, so the process does not grow.
TEST_F(HostLibs, WhatAThreadWasGivenIsFreedWhenItEnds) {
  // The calling thread's share stays as it is throughout.
  const uint32_t areas = xihLiveThreadAreas();
  const uint32_t buffers = cmemLiveBuffers();
  // What one thread does: an area for the module, a data trace, a receive buffer handed out and
  // given back, and a second area after the first was cleared from the slot.
  const auto conversation = [] {
    cciCallEnv env{};
    cciConvBlock block{};
    env.ThreadArea = xihThreadArea();
    if (env.ThreadArea == nullptr) return false;
    xtr_comm(XTR_COMM_RECEIVED, "TSH ", 4, &block.CommsTraceArea);
    void* buffer = nullptr;
    if (ccxAllocMem(&env, &block, 0, 32762, &buffer) != 0) return false;
    if (ccxFreeMem(&env, &block, buffer) != 0) return false;
    xihClearThreadArea();
    return xihThreadArea() != nullptr;
  };

  // The counts see what a live thread holds...
  std::mutex gate;
  gate.lock();
  std::atomic<int> held_state{0};  // 1: done and holding, 2: failed
  std::thread held([&] {
    held_state.store(conversation() ? 1 : 2);
    std::lock_guard<std::mutex> wait(gate);
  });
  while (held_state.load() == 0) std::this_thread::yield();
  EXPECT_EQ(held_state.load(), 1);
  EXPECT_EQ(xihLiveThreadAreas(), areas + 2);
  EXPECT_EQ(cmemLiveBuffers(), buffers + 1);
  gate.unlock();
  held.join();
  EXPECT_EQ(xihLiveThreadAreas(), areas);
  EXPECT_EQ(cmemLiveBuffers(), buffers);

  // ...and many thousand short-lived threads, a few at a time, leave none of it behind.
  constexpr int kThreads = 5000;
  constexpr int kAtOnce = 8;
  std::atomic<int> failed{0};
  int refused_batches = 0;
  for (int started = 0; started < kThreads; started += kAtOnce) {
    std::vector<std::thread> batch;
    batch.reserve(kAtOnce);
    for (int i = 0; i < kAtOnce; ++i) {
      // A loaded machine (Wine's especially) may refuse a thread for a moment; the batch then
      // runs with the threads it has, and the loop makes up the count, so nothing is lost.
      try {
        batch.emplace_back([&] {
          if (!conversation()) failed.fetch_add(1);
        });
      } catch (const std::system_error&) {
        started -= kAtOnce - i;
        break;
      }
    }
    for (std::thread& thread : batch) thread.join();
    if (batch.empty()) {
      ASSERT_LT(++refused_batches, 1000) << "no thread could be started for ten seconds";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(xihLiveThreadAreas(), areas);
  EXPECT_EQ(cmemLiveBuffers(), buffers);
  EXPECT_EQ(CmemCounters().Outstanding, 0u);
}

// ---- traces --------------------------------------------------------------------------------

TEST_F(HostLibs, TracesAreGatedCappedAndKeepErrno) {
  ThreadDiagArea* area = xihThreadArea();
  ASSERT_NE(area, nullptr);
  *area = ThreadDiagArea{};
  area->FuncHistory[0] = 0xF000201Cu;
  area->HistoryIndex = 1;
  area->StackDepth = 1;
  std::vector<unsigned char> data(5000, 'A');

  // Off: the calls are counted but nothing is written.
  xtr_FNC_entry(area);
  xtr_comm(XTR_COMM_SENT, data.data(), 20, nullptr);
  EXPECT_TRUE(xcs_lines_.lines.empty());

  xtrSetTrace(1);
  errno = 42;
  xtr_FNC_entry(area);
  area->FuncHistory[1] = 0x9213201Cu;
  area->HistoryIndex = 2;
  area->StackDepth = 0;
  xtr_FNC_retcode(area, CCI_RC_COMMS_ERROR);
  // The module reads errno right after a verb's frame exit, which may trace.
  EXPECT_EQ(errno, 42);
  ASSERT_EQ(xcs_lines_.lines.size(), 2u);
  EXPECT_NE(xcs_lines_.lines[0].find("0x201c"), std::string::npos);
  EXPECT_NE(xcs_lines_.lines[1].find("0x20009213"), std::string::npos);

  xcs_lines_.lines.clear();
  xtr_comm(XTR_COMM_RECEIVED, data.data(), static_cast<int32_t>(data.size()), nullptr);
  // A header, 4096 bytes at 16 a line, and a note of the rest.
  ASSERT_EQ(xcs_lines_.lines.size(), 1u + 256u + 1u);
  EXPECT_NE(xcs_lines_.lines[0].find("5000"), std::string::npos);
  EXPECT_NE(xcs_lines_.lines[1].find("|AAAAAAAAAAAAAAAA|"), std::string::npos);
  EXPECT_NE(xcs_lines_.lines.back().find("904"), std::string::npos);

  xcs_lines_.lines.clear();
  area->TraceComponent = CCI_COMPONENT_COMMS;
  area->TraceFunction = 0x19;
  area->TracePoint = 2;
  xtr_parms("ConnectionName=<%s>", "PARTNER1");
  ASSERT_EQ(xcs_lines_.lines.size(), 1u);
  EXPECT_NE(
      xcs_lines_.lines[0].find("component 8 function 0x19 point 2: ConnectionName=<PARTNER1>"),
      std::string::npos);

  // cciCommsTrace writes a line and a dump to the sink.
  EXPECT_EQ(cciCommsTrace(nullptr, nullptr, XTR_COMM_SENT, "TSH ", 4), 0u);
  ASSERT_EQ(cmem_lines_.lines.size(), 2u);
  EXPECT_NE(cmem_lines_.lines[1].find("54 53 48 20"), std::string::npos);

  const xcsCounters counters = XcsCounters();
  EXPECT_EQ(counters.FncEntryCalls, 2u);
  EXPECT_EQ(counters.FncRetcodeCalls, 1u);
  EXPECT_EQ(counters.CommCalls, 2u);
  EXPECT_EQ(counters.ParmsCalls, 1u);
}

// ---- failure capture -----------------------------------------------------------------------

TEST_F(HostLibs, ProbeRecordsInsertsAndDump) {
  xcsProbeRecord probe{};
  EXPECT_EQ(xcsGetLastProbe(&probe), 0);

  const unsigned char header[8] = {'T', 'S', 'H', 'X', 0x00, 0x00, 0x7F, 0xFF};
  xcsDumpDescriptor dump{};
  ASSERT_EQ(xcsBuildDumpPtr(&dump, 1, "Dump of Transmission Segment Header", header, 8), 0u);
  const std::string long_text(300, 't');
  xcsInsertRecord inserts{{'X', 'M', 'S', 'A'}, 8, 32767, "PARTNER1", nullptr, long_text.c_str()};
  xcsProbe(CCI_COMPONENT_COMMS, 0x1D, 0, CCI_RC_BAD_SEGMENT, inserts, &dump, 0x3000, 0);

  ASSERT_EQ(xcsGetLastProbe(&probe), 1);
  EXPECT_EQ(probe.Component, 8u);
  EXPECT_EQ(probe.Function, 0x1Du);
  EXPECT_EQ(probe.Reason, CCI_RC_BAD_SEGMENT);
  EXPECT_EQ(std::string(probe.StrucId, 4), "XMSA");
  EXPECT_EQ(probe.Number1, 8);
  EXPECT_EQ(probe.Number2, 32767);
  EXPECT_STREQ(probe.Text[0], "PARTNER1");
  EXPECT_STREQ(probe.Text[1], "");
  EXPECT_EQ(std::string(probe.Text[2]), std::string(256, 't'));
  EXPECT_EQ(probe.DumpCount, 1u);
  EXPECT_STREQ(probe.DumpTitle, "Dump of Transmission Segment Header");
  EXPECT_EQ(probe.DumpLength, 8u);
  EXPECT_EQ(std::memcmp(probe.DumpData, header, 8), 0);
  EXPECT_EQ(probe.Options, 0x3000u);

  // Written whether or not tracing is on.
  EXPECT_TRUE(xcs_lines_.Has("reason 0x20009207"));
  EXPECT_TRUE(xcs_lines_.Has("text2 (null)"));
  EXPECT_TRUE(xcs_lines_.Has("54 53 48 58 00 00 7f ff"));
  EXPECT_EQ(XcsCounters().ProbeCalls, 1u);

  // Null pointers are refused, not followed.
  EXPECT_NE(xcsBuildDumpPtr(nullptr, 1, "x", header, 8), 0u);
  xcsProbe(8, 0x1D, 0, 1, xcsInsertRecord{}, nullptr, 0, 0);
  ASSERT_EQ(xcsGetLastProbe(&probe), 1);
  EXPECT_EQ(probe.DumpLength, 0u);
  xcsReset();
  EXPECT_EQ(xcsGetLastProbe(&probe), 0);
}

}  // namespace
