// Allocation, side information, conversation security and acceptance through the TCP/IP
// provider's exported calls (tcpip_calls.h).
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tcp_config.h"
#include "tcpip_calls.h"

namespace tcptest {
namespace {

using zeptest::ReadFile;

// --------------------------------------------------------------------------------------------
// Allocation, side information and conversation security.
// --------------------------------------------------------------------------------------------

struct AllocationCase {
  const char* name;
  const char* sym_dest;  // "" for eight blanks
  const char* partner;   // explicit partner LU; null to leave it to side information
  const char* tp;        // null: no cmstpn
  CM_INT32 security;     // -1: no xcscst
  const char* user;      // null: no xcscsu
  const char* password;  // null: no xcscsp
  CM_INT32 init_rc;
  CM_INT32 allocate_rc;
  const char* partner_seen;  // what cmepln gives after a successful allocation
};

constexpr AllocationCase kAllocationCases[] = {
    {"explicit partner", "", "B", kTestTp, kNone, nullptr, nullptr, CM_OK, CM_OK, "B"},
    {"partner names ignore case", "", "b", kTestTp, -1, nullptr, nullptr, CM_OK, CM_OK, "B"},
    {"side information", "PINGB", nullptr, nullptr, -1, nullptr, nullptr, CM_OK, CM_OK, "B"},
    {"side information, blank padded", "pingb   ", nullptr, nullptr, -1, nullptr, nullptr, CM_OK,
     CM_OK, "B"},
    {"unknown symbolic destination", "NOSUCH", nullptr, nullptr, -1, nullptr, nullptr,
     CM_PROGRAM_PARAMETER_CHECK, 0, nullptr},
    {"partner LU not configured", "", "NOSUCH", kTestTp, -1, nullptr, nullptr, CM_OK,
     CM_PARAMETER_ERROR, nullptr},
    {"no TP name", "", "B", nullptr, -1, nullptr, nullptr, CM_OK, CM_PARAMETER_ERROR, nullptr},
    {"no partner LU", "", nullptr, kTestTp, -1, nullptr, nullptr, CM_OK, CM_PARAMETER_ERROR,
     nullptr},
    {"partner never published an address", "", "A", kTestTp, -1, nullptr, nullptr, CM_OK,
     CM_ALLOCATE_FAILURE_RETRY, nullptr},
    {"side information to a partner not there", "NOWHERE", nullptr, nullptr, -1, nullptr, nullptr,
     CM_OK, CM_ALLOCATE_FAILURE_RETRY, nullptr},
    {"nobody listens on the partner's port", "", "CLOSED", kTestTp, -1, nullptr, nullptr, CM_OK,
     CM_ALLOCATE_FAILURE_RETRY, nullptr},
    {"no program named the TP", "", "B", kUnnamedTp, -1, nullptr, nullptr, CM_OK,
     CM_TPN_NOT_RECOGNIZED, nullptr},
    {"secure TP without security", "", "B", kSecureTp, kNone, nullptr, nullptr, CM_OK,
     CM_SECURITY_NOT_VALID, nullptr},
    {"secure TP, right password", "", "B", kSecureTp, kProgram, "alice", kAlicePassword, CM_OK,
     CM_OK, "B"},
    {"secure TP, wrong password", "", "B", kSecureTp, kProgram, "alice", kWrongPassword, CM_OK,
     CM_SECURITY_NOT_VALID, nullptr},
    {"secure TP, another user's password", "", "B", kSecureTp, kProgram, "alice", kBobPassword,
     CM_OK, CM_SECURITY_NOT_VALID, nullptr},
    {"secure TP, unknown user", "", "B", kSecureTp, kProgram, "mallory", kAlicePassword, CM_OK,
     CM_SECURITY_NOT_VALID, nullptr},
    {"secure TP, no password", "", "B", kSecureTp, kProgram, "alice", nullptr, CM_OK,
     CM_SECURITY_NOT_VALID, nullptr},
    {"user ids compare exactly", "", "B", kSecureTp, kProgram, "Alice", kAlicePassword, CM_OK,
     CM_SECURITY_NOT_VALID, nullptr},
    {"security offered to an open TP is still checked", "", "B", kTestTp, kProgram, "bob",
     kWrongPassword, CM_OK, CM_SECURITY_NOT_VALID, nullptr},
    {"security offered to an open TP, right password", "", "B", kTestTp, kProgram, "bob",
     kBobPassword, CM_OK, CM_OK, "B"},
    {"side information with security", "PINGB", nullptr, nullptr, kProgram, "bob", kBobPassword,
     CM_OK, CM_OK, "B"},
};

TEST_F(TcpipTest, AllocationOutcomes) {
  for (const AllocationCase& row : kAllocationCases) {
    SCOPED_TRACE(row.name);
    ConvId a{};
    ASSERT_EQ(Init(&a, row.sym_dest), row.init_rc);
    if (row.init_rc != CM_OK) continue;
    if (row.partner != nullptr) {
      ASSERT_EQ(SetText(cmspln, a, row.partner), CM_OK);
    }
    if (row.tp != nullptr) {
      ASSERT_EQ(SetText(cmstpn, a, row.tp), CM_OK);
    }
    if (row.security >= 0) {
      ASSERT_EQ(SetSecurity(a, row.security), CM_OK);
    }
    if (row.user != nullptr) {
      ASSERT_EQ(SetText(xcscsu, a, row.user), CM_OK);
    }
    if (row.password != nullptr) {
      ASSERT_EQ(SetText(xcscsp, a, row.password), CM_OK);
    }
    const CM_INT32 allocated = Allocate(a);
    EXPECT_EQ(allocated, row.allocate_rc);
    if (allocated != CM_OK) {
      CM_INT32 rc = -1;
      cmdeal(a.data(), &rc);
      EXPECT_EQ(rc, CM_PROGRAM_PARAMETER_CHECK) << "a failed allocation ends the conversation";
      continue;
    }
    if (row.allocate_rc != CM_OK) {
      // Allocated where it should not have been: take the conversation out of the way of the
      // rows that follow.
      ConvId stray{};
      ASSERT_EQ(Accept(&stray), CM_OK);
      EXPECT_EQ(Deallocate(a, CM_DEALLOCATE_ABEND), CM_OK);
      EXPECT_EQ(Deallocate(stray, CM_DEALLOCATE_ABEND), CM_OK);
      continue;
    }
    CM_INT32 rc = -1;
    EXPECT_EQ(PartnerName(a, &rc), row.partner_seen);
    EXPECT_EQ(rc, CM_OK);
    ConvId b{};
    ASSERT_EQ(Accept(&b), CM_OK);
    EXPECT_EQ(PartnerName(b, &rc), kLocalLu) << "the accepting side sees the allocating LU";
    EXPECT_EQ(Send(a, row.name), CM_OK);
    EXPECT_EQ(Deallocate(a, CM_DEALLOCATE_FLUSH), CM_OK);
    EXPECT_EQ(Receive(b, 100).data, row.name);
    EXPECT_EQ(Receive(b, 100).rc, CM_DEALLOCATED_NORMAL);
  }
}

TEST_F(TcpipTest, NoPasswordReachesTheTrace) {
  // The same allocations as above, with every password, then the trace is read whole.
  for (const char* password : {kAlicePassword, kWrongPassword}) {
    ConvId a{};
    ASSERT_EQ(InitExplicit(&a, kLocalLu, kSecureTp), CM_OK);
    ASSERT_EQ(SetSecurity(a, kProgram), CM_OK);
    ASSERT_EQ(SetText(xcscsu, a, "alice"), CM_OK);
    ASSERT_EQ(SetText(xcscsp, a, password), CM_OK);
    const CM_INT32 rc = Allocate(a);
    EXPECT_EQ(rc, password == kWrongPassword ? CM_SECURITY_NOT_VALID : CM_OK);
    if (rc != CM_OK) continue;
    ConvId b{};
    ASSERT_EQ(Accept(&b), CM_OK);
    EXPECT_EQ(Deallocate(a, CM_DEALLOCATE_ABEND), CM_OK);
    EXPECT_EQ(Receive(b, 10).rc, CM_DEALLOCATED_ABEND);
  }
  const std::string trace = ReadFile(TheHarness().TracePath());
  EXPECT_NE(trace.find("user alice"), std::string::npos)
      << "the trace is on, and the attaches are in it:\n"
      << trace;
  EXPECT_NE(trace.find("xcscsp"), std::string::npos) << "the password call itself is traced";
  for (const char* password : {kAlicePassword, kWrongPassword, kBobPassword}) {
    EXPECT_EQ(trace.find(password), std::string::npos) << password;
  }
}

TEST_F(TcpipTest, ASystemFailureIsProductSpecificWithErrno) {
  const std::string good = TheHarness().ConfigPath();
  const std::string broken = TheHarness().Dir() + "/broken.conf";
  std::ofstream(broken) << "lu B\nfrobnicate\n";
  const struct {
    const char* what;
    const char* path;  // null: the variable unset
    int error;
  } kRows[] = {
      {"no configuration named", nullptr, ENOENT},
      {"configuration missing", "/nonexistent/cpictcp.conf", ENOENT},
      {"configuration that does not parse", broken.c_str(), EINVAL},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.what);
    if (row.path == nullptr) {
      unsetenv(cpictcp::kConfigVariable);
    } else {
      setenv(cpictcp::kConfigVariable, row.path, 1);
    }
    ConvId id{};
    errno = 0;
    EXPECT_EQ(Init(&id, ""), CM_PRODUCT_SPECIFIC_ERROR);
    EXPECT_EQ(errno, row.error);
  }
  // A conversation begun while the file was good meets the broken one at its allocation.
  setenv(cpictcp::kConfigVariable, good.c_str(), 1);
  ConvId id{};
  ASSERT_EQ(InitExplicit(&id, kLocalLu, kTestTp), CM_OK);
  setenv(cpictcp::kConfigVariable, broken.c_str(), 1);
  errno = 0;
  EXPECT_EQ(Allocate(id), CM_PRODUCT_SPECIFIC_ERROR);
  EXPECT_EQ(errno, EINVAL);
  setenv(cpictcp::kConfigVariable, good.c_str(), 1);
  CM_INT32 rc = -1;
  cmdeal(id.data(), &rc);
  EXPECT_EQ(rc, CM_OK);
}

// --------------------------------------------------------------------------------------------
// Accepting.
// --------------------------------------------------------------------------------------------

TEST_F(TcpipTest, AcceptBlocksUntilAConversationArrivesAndReturnsOk) {
  std::atomic<bool> returned{false};
  ConvId b{};
  CM_INT32 accept_rc = -1;
  std::thread acceptor([&] {
    accept_rc = Accept(&b);
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(returned.load()) << "cmaccp returned with nothing to accept";
  ConvId a{};
  ASSERT_EQ(InitExplicit(&a, kLocalLu, kTestTp), CM_OK);
  ASSERT_EQ(Allocate(a), CM_OK);
  acceptor.join();
  ASSERT_EQ(accept_rc, CM_OK);
  EXPECT_EQ(Send(b, "x"), CM_PROGRAM_STATE_CHECK) << "the accepting side starts receiving";

  // Nothing is ever left for cmwait to complete; it says so and leaves the codes alone.
  ConvId waited{};
  CM_INT32 conversation_rc = 0;
  CM_INT32 rc = -1;
  cmwait(waited.data(), &conversation_rc, &rc);
  EXPECT_EQ(rc, CM_PROGRAM_STATE_CHECK);
  EXPECT_EQ(conversation_rc, 0);

  EXPECT_EQ(Deallocate(a, CM_DEALLOCATE_FLUSH), CM_OK);
  EXPECT_EQ(Receive(b, 10).rc, CM_DEALLOCATED_NORMAL);
}

TEST_F(TcpipTest, ConversationsRunAtOnceOnSeveralThreads) {
  constexpr int kConversations = 8;
  constexpr int kRounds = 12;
  // The accepting side: one thread per conversation, each echoing records until the end.
  std::vector<std::thread> responders;
  std::atomic<int> served{0};
  for (int i = 0; i < kConversations; ++i) {
    responders.emplace_back([&] {
      ConvId b{};
      if (Accept(&b) != CM_OK) return;
      for (;;) {
        const Received got = Receive(b, cpictcp::kMaxRecordLength);
        if (got.rc == CM_DEALLOCATED_NORMAL) break;
        if (got.rc != CM_OK || got.status != CM_SEND_RECEIVED || Send(b, got.data) != CM_OK) {
          ADD_FAILURE() << "responder: rc " << got.rc << ", status " << got.status;
          Deallocate(b, CM_DEALLOCATE_ABEND);
          return;
        }
      }
      ++served;
    });
  }
  std::vector<std::thread> clients;
  for (int i = 0; i < kConversations; ++i) {
    clients.emplace_back([i] {
      ConvId a{};
      ASSERT_EQ(InitExplicit(&a, kLocalLu, kTestTp), CM_OK);
      ASSERT_EQ(Allocate(a), CM_OK);
      for (int round = 0; round < kRounds; ++round) {
        const std::string record =
            Pattern((static_cast<std::size_t>(i) * 4099 + round * 2731) % 32768,
                    static_cast<unsigned>(i * 100 + round));
        ASSERT_EQ(Send(a, record), CM_OK);
        const Received echo = Receive(a, cpictcp::kMaxRecordLength);
        ASSERT_EQ(echo.rc, CM_OK);
        ASSERT_EQ(echo.status, CM_SEND_RECEIVED);
        ASSERT_TRUE(echo.data == record) << "conversation " << i << ", round " << round;
      }
      EXPECT_EQ(Deallocate(a, CM_DEALLOCATE_FLUSH), CM_OK);
    });
  }
  for (std::thread& client : clients) client.join();
  for (std::thread& responder : responders) responder.join();
  EXPECT_EQ(served.load(), kConversations);
}

// Records of the sizes around each point where the data path changes how it moves them (the
// link's direct read at 16 KiB, half its buffer, the largest record, a send buffer's worth of
// records gathered past 64 KiB) arrive exactly, with TLS on and off: echoed one at a time, as
// large and small alternate, and streamed back to back, received whole or in pieces.
TEST_F(TcpipTest, RecordsOfEverySizeArriveExactlyWithTlsOnAndOff) {
  const std::size_t kSizes[] = {1,     7,     8,     9,     255,   4096,  16383, 16384,
                                16385, 32761, 32762, 32766, 32767, 1,     32767, 32767,
                                5,     20000, 20000, 20000, 8,     32767, 16384, 2};
  for (const bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "TLS" : "tls off");
    ConfigOverride extra(tls ? "" : "tls off\n");
    ConvId a{}, b{};
    OpenPair(&a, &b);
    unsigned seed = 0;
    for (const std::size_t size : kSizes) {
      SCOPED_TRACE(size);
      const std::string record = Pattern(size, ++seed);
      ASSERT_EQ(Send(a, record), CM_OK);
      ASSERT_EQ(Simple(cmptr, a), CM_OK);
      const Received there = Receive(b, cpictcp::kMaxRecordLength);
      ASSERT_EQ(there.rc, CM_OK);
      ASSERT_EQ(there.status, CM_SEND_RECEIVED);
      ASSERT_TRUE(there.data == record) << "differs on the way there";
      ASSERT_EQ(Send(b, there.data), CM_OK);
      ASSERT_EQ(Simple(cmptr, b), CM_OK);
      const Received back = Receive(a, cpictcp::kMaxRecordLength);
      ASSERT_EQ(back.rc, CM_OK);
      ASSERT_EQ(back.status, CM_SEND_RECEIVED);
      ASSERT_TRUE(back.data == record) << "differs on the way back";
    }
    // Back to back, then the turn with the last: each whole, or in pieces of a fixed size. The
    // records are sent on a thread of their own: together they are more than the connection
    // may hold before they are received.
    for (const CM_INT32 piece :
         {static_cast<CM_INT32>(cpictcp::kMaxRecordLength), CM_INT32{10000}}) {
      SCOPED_TRACE(piece);
      constexpr std::size_t kCount = sizeof kSizes / sizeof kSizes[0];
      const unsigned first = seed;
      std::thread sender([&a, &kSizes, first] {
        unsigned sent_seed = first;
        for (const std::size_t size : kSizes) {
          EXPECT_EQ(Send(a, Pattern(size, ++sent_seed + 1000)), CM_OK);
        }
        EXPECT_EQ(Simple(cmptr, a), CM_OK);
      });
      // Joined however the receiving ends; a sender left blocked is the watchdog's.
      std::unique_ptr<std::thread, void (*)(std::thread*)> joined(
          &sender, [](std::thread* t) { t->join(); });
      for (std::size_t i = 0; i < kCount; ++i) {
        SCOPED_TRACE(kSizes[i]);
        std::string record;
        Received got;
        do {
          got = Receive(b, piece);
          ASSERT_EQ(got.rc, CM_OK);
          ASSERT_FALSE(got.overrun);
          record += got.data;
        } while (got.data_received == CM_INCOMPLETE_DATA_RECEIVED);
        ASSERT_EQ(got.data_received, CM_COMPLETE_DATA_RECEIVED);
        ASSERT_EQ(got.status, i + 1 == kCount ? CM_SEND_RECEIVED : CM_NO_STATUS_RECEIVED);
        ASSERT_TRUE(record == Pattern(kSizes[i], ++seed + 1000)) << "record " << i;
      }
      joined.reset();
      // The turn came with the last record: b gives it back.
      ASSERT_EQ(Send(b, "turn"), CM_OK);
      ASSERT_EQ(Simple(cmptr, b), CM_OK);
      const Received turn = Receive(a, 10);
      ASSERT_EQ(turn.rc, CM_OK);
      ASSERT_EQ(turn.status, CM_SEND_RECEIVED);
    }
    EXPECT_EQ(Deallocate(a, CM_DEALLOCATE_FLUSH), CM_OK);
    EXPECT_EQ(Receive(b, 10).rc, CM_DEALLOCATED_NORMAL);
  }
}

}  // namespace
}  // namespace tcptest
