// The conversation state table of CPI-C, as the TCP/IP provider enforces it: every call in every
// state a conversation at sync level confirm can be in, with the return code and the state
// after it, driven through the provider's public header alone (cpic_pair.h), on both systems.
// Each cell gets a conversation of its own, brought into the state by its partner in this
// process; where an allowed call needs the partner's answer, the partner gives it on a thread of
// its own.
#include <cctype>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cpic_pair.h"

namespace cpicpair {
namespace {

// The state the extract call cannot give: the identifier is no longer assigned.
constexpr CM_INT32 kReset = -1;

enum class Verb {
  kAllocate,
  kSend,
  kFlush,
  kConfirm,
  kPrepareToReceive,
  kDeallocate,  // the type sync level: a confirmed deallocation at sync level confirm
  kDeallocateAbend,
  kReceive,
  kConfirmed,
  kSendError,
  kRequestToSend,
  kTestRequestToSend,
  kSetSyncLevel,
  kSetTpName,
  kSetSendType,
  kExtractState,
};

const char* VerbName(Verb verb) {
  switch (verb) {
    case Verb::kAllocate:
      return "cmallc";
    case Verb::kSend:
      return "cmsend";
    case Verb::kFlush:
      return "cmflus";
    case Verb::kConfirm:
      return "cmcfm";
    case Verb::kPrepareToReceive:
      return "cmptr";
    case Verb::kDeallocate:
      return "cmdeal";
    case Verb::kDeallocateAbend:
      return "cmdeal (abend)";
    case Verb::kReceive:
      return "cmrcv";
    case Verb::kConfirmed:
      return "cmcfmd";
    case Verb::kSendError:
      return "cmserr";
    case Verb::kRequestToSend:
      return "cmrts";
    case Verb::kTestRequestToSend:
      return "cmtrts";
    case Verb::kSetSyncLevel:
      return "cmssl";
    case Verb::kSetTpName:
      return "cmstpn";
    case Verb::kSetSendType:
      return "cmsst";
    case Verb::kExtractState:
      return "cmecs";
  }
  return "?";
}

const char* StateName(CM_INT32 state) {
  switch (state) {
    case CM_INITIALIZE_STATE:
      return "Initialize";
    case CM_SEND_STATE:
      return "Send";
    case CM_RECEIVE_STATE:
      return "Receive";
    case CM_SEND_PENDING_STATE:
      return "Send-Pending";
    case CM_CONFIRM_STATE:
      return "Confirm";
    case CM_CONFIRM_SEND_STATE:
      return "Confirm-Send";
    case CM_CONFIRM_DEALLOCATE_STATE:
      return "Confirm-Deallocate";
    case kReset:
      return "Reset";
  }
  return "?";
}

CM_INT32 StateOf(ConvId& id) {
  CM_INT32 state = -2, rc = -1;
  cmecs(id.data(), &state, &rc);
  if (rc == CM_PROGRAM_PARAMETER_CHECK) return kReset;
  return rc == CM_OK ? state : -3;
}

// What the partner does while the local call runs, when that call needs an answer.
enum class Partner {
  kNothing,
  // Receives until a confirmation request, and confirms it.
  kConfirms,
  // Receives until it has the send right, then sends a record and hands the right back.
  kAnswers,
};

struct Cell {
  Verb verb;
  CM_INT32 state;  // the state the call is made in
  CM_INT32 rc;
  CM_INT32 after;
  Partner partner = Partner::kNothing;
};

// The calls each state allows, with their outcome; every other call in a state is a state check
// that changes nothing, and every call in Reset a parameter check.
std::vector<Cell> AllowedCells() {
  constexpr CM_INT32 kInit = CM_INITIALIZE_STATE, kSend = CM_SEND_STATE,
                     kReceive = CM_RECEIVE_STATE, kPending = CM_SEND_PENDING_STATE,
                     kConfirm = CM_CONFIRM_STATE, kConfirmSend = CM_CONFIRM_SEND_STATE,
                     kConfirmDeallocate = CM_CONFIRM_DEALLOCATE_STATE;
  std::vector<Cell> cells = {
      {Verb::kAllocate, kInit, CM_OK, kSend},
      {Verb::kSetSyncLevel, kInit, CM_OK, kInit},
      {Verb::kSetTpName, kInit, CM_OK, kInit},
      // A conversation never allocated just ends, whatever the deallocation type.
      {Verb::kDeallocate, kInit, CM_OK, kReset},
      {Verb::kReceive, kReceive, CM_OK, kReceive},
  };
  for (CM_INT32 sending : {kSend, kPending}) {
    cells.push_back({Verb::kSend, sending, CM_OK, kSend});
    cells.push_back({Verb::kFlush, sending, CM_OK, kSend});
    cells.push_back({Verb::kConfirm, sending, CM_OK, kSend, Partner::kConfirms});
    cells.push_back({Verb::kPrepareToReceive, sending, CM_OK, kReceive, Partner::kConfirms});
    cells.push_back({Verb::kDeallocate, sending, CM_OK, kReset, Partner::kConfirms});
    cells.push_back({Verb::kReceive, sending, CM_OK, kPending, Partner::kAnswers});
    cells.push_back({Verb::kTestRequestToSend, sending, CM_OK, sending});
    cells.push_back({Verb::kSendError, sending, CM_OK, kSend});
    cells.push_back({Verb::kRequestToSend, sending, CM_OK, sending});
  }
  cells.push_back({Verb::kTestRequestToSend, kReceive, CM_OK, kReceive});
  cells.push_back({Verb::kSendError, kReceive, CM_OK, kSend});
  cells.push_back({Verb::kRequestToSend, kReceive, CM_OK, kReceive});
  cells.push_back({Verb::kConfirmed, kConfirm, CM_OK, kReceive});
  cells.push_back({Verb::kConfirmed, kConfirmSend, CM_OK, kSend});
  cells.push_back({Verb::kConfirmed, kConfirmDeallocate, CM_OK, kReset});
  for (CM_INT32 confirming : {kConfirm, kConfirmSend, kConfirmDeallocate}) {
    cells.push_back({Verb::kSendError, confirming, CM_OK, kSend});
    cells.push_back({Verb::kRequestToSend, confirming, CM_OK, confirming});
  }
  // The calls every state but Reset allows.
  for (CM_INT32 state :
       {kInit, kSend, kReceive, kPending, kConfirm, kConfirmSend, kConfirmDeallocate}) {
    cells.push_back({Verb::kDeallocateAbend, state, CM_OK, kReset});
    cells.push_back({Verb::kSetSendType, state, CM_OK, state});
    cells.push_back({Verb::kExtractState, state, CM_OK, state});
  }
  return cells;
}

class StateTableTest : public PairTest {
 protected:
  // The local end first: a partner's call still waiting on its thread then returns, and the
  // partner's end is used by one thread at a time.
  void TearDown() override {
    Abend(local_);
    for (std::thread& thread : threads_) thread.join();
    Abend(partner_);
  }

  static void Abend(ConvId& id) {
    CM_INT32 abend = CM_DEALLOCATE_ABEND, rc = -1;
    cmsdt(id.data(), &abend, &rc);
    cmdeal(id.data(), &rc);
  }

  // Opens a pair at sync level confirm: a_ allocating (Send state), b_ accepting (Receive).
  void OpenConfirmPair(ConvId* a, ConvId* b) {
    ASSERT_EQ(InitExplicit(a, kLocalLu, kTestTp), CM_OK);
    ASSERT_EQ(SetValue(cmssl, *a, CM_CONFIRM), CM_OK);
    ASSERT_EQ(Allocate(*a), CM_OK);
    ASSERT_EQ(Accept(b), CM_OK);
  }

  // Runs on the partner's thread.
  void OnPartner(std::function<void()> work) { threads_.emplace_back(std::move(work)); }

  // Brings local_ into the state, with partner_ as the other end.
  void Enter(CM_INT32 state) {
    switch (state) {
      case CM_INITIALIZE_STATE:
        ASSERT_EQ(InitExplicit(&local_, kLocalLu, kTestTp), CM_OK);
        ASSERT_EQ(SetValue(cmssl, local_, CM_CONFIRM), CM_OK);
        return;
      case CM_SEND_STATE:
        OpenConfirmPair(&local_, &partner_);
        return;
      case CM_RECEIVE_STATE:
        OpenConfirmPair(&partner_, &local_);
        ASSERT_EQ(Send(partner_, "data"), CM_OK);
        ASSERT_EQ(Flush(partner_), CM_OK);
        return;
      case CM_SEND_PENDING_STATE:
        OpenConfirmPair(&partner_, &local_);
        ASSERT_EQ(SetValue(cmsptr, partner_, CM_PREP_TO_RECEIVE_FLUSH), CM_OK);
        ASSERT_EQ(Send(partner_, "data"), CM_OK);
        ASSERT_EQ(Simple(cmptr, partner_), CM_OK);
        ASSERT_EQ(Receive(local_, 100).status, CM_SEND_RECEIVED);
        return;
      case CM_CONFIRM_STATE:
      case CM_CONFIRM_SEND_STATE:
      case CM_CONFIRM_DEALLOCATE_STATE: {
        OpenConfirmPair(&partner_, &local_);
        ASSERT_EQ(Send(partner_, "data"), CM_OK);
        // The partner's request waits for the answer, on its own thread.
        ConvId partner = partner_;
        OnPartner([partner, state]() mutable {
          if (state == CM_CONFIRM_STATE) {
            WithIndicator(cmcfm, partner);
          } else if (state == CM_CONFIRM_SEND_STATE) {
            Simple(cmptr, partner);
          } else {
            Simple(cmdeal, partner);
          }
        });
        const CM_INT32 expected = state == CM_CONFIRM_STATE        ? CM_CONFIRM_RECEIVED
                                  : state == CM_CONFIRM_SEND_STATE ? CM_CONFIRM_SEND_RECEIVED
                                                                   : CM_CONFIRM_DEALLOC_RECEIVED;
        const Received got = Receive(local_, 100);
        ASSERT_EQ(got.data, "data");
        ASSERT_EQ(got.status, expected);
        return;
      }
      case kReset:
        OpenConfirmPair(&local_, &partner_);
        ASSERT_EQ(SetValue(cmsdt, local_, CM_DEALLOCATE_ABEND), CM_OK);
        ASSERT_EQ(Simple(cmdeal, local_), CM_OK);
        return;
    }
    FAIL() << "no such state " << state;
  }

  void StartPartner(Partner partner) {
    ConvId id = partner_;
    switch (partner) {
      case Partner::kNothing:
        return;
      case Partner::kConfirms:
        OnPartner([id]() mutable {
          for (;;) {
            const Received got = Receive(id, 100);
            if (got.rc != CM_OK) return;
            if (got.status >= CM_CONFIRM_RECEIVED && got.status <= CM_CONFIRM_DEALLOC_RECEIVED) {
              Simple(cmcfmd, id);
              return;
            }
          }
        });
        return;
      case Partner::kAnswers:
        OnPartner([id]() mutable {
          for (;;) {
            const Received got = Receive(id, 100);
            if (got.rc != CM_OK) return;
            if (got.status == CM_SEND_RECEIVED) break;
          }
          SetValue(cmsptr, id, CM_PREP_TO_RECEIVE_FLUSH);
          Send(id, "answer");
          Simple(cmptr, id);
        });
        return;
    }
  }

  CM_INT32 Call(Verb verb) {
    switch (verb) {
      case Verb::kAllocate:
        return Allocate(local_);
      case Verb::kSend:
        return Send(local_, "x");
      case Verb::kFlush:
        return Flush(local_);
      case Verb::kConfirm:
        return WithIndicator(cmcfm, local_);
      case Verb::kPrepareToReceive:
        return Simple(cmptr, local_);
      case Verb::kDeallocate:
        return Simple(cmdeal, local_);
      case Verb::kDeallocateAbend: {
        const CM_INT32 rc = SetValue(cmsdt, local_, CM_DEALLOCATE_ABEND);
        return rc != CM_OK ? rc : Simple(cmdeal, local_);
      }
      case Verb::kReceive:
        return Receive(local_, 100).rc;
      case Verb::kConfirmed:
        return Simple(cmcfmd, local_);
      case Verb::kSendError:
        return WithIndicator(cmserr, local_);
      case Verb::kRequestToSend:
        return Simple(cmrts, local_);
      case Verb::kTestRequestToSend:
        return WithIndicator(cmtrts, local_);
      case Verb::kSetSyncLevel:
        return SetValue(cmssl, local_, CM_CONFIRM);
      case Verb::kSetTpName:
        return SetText(cmstpn, local_, kTestTp);
      case Verb::kSetSendType:
        return SetValue(cmsst, local_, CM_BUFFER_DATA);
      case Verb::kExtractState: {
        CM_INT32 state = 0, rc = -1;
        cmecs(local_.data(), &state, &rc);
        return rc;
      }
    }
    return -1;
  }

  ConvId local_{}, partner_{};
  std::vector<std::thread> threads_;
};

class StateTableCell : public StateTableTest, public ::testing::WithParamInterface<Cell> {};

TEST_P(StateTableCell, TheCallHasItsCodeAndLeavesItsState) {
  const Cell& cell = GetParam();
  Enter(cell.state);
  if (HasFatalFailure()) return;
  ASSERT_EQ(StateOf(local_), cell.state) << "set-up";
  StartPartner(cell.partner);
  EXPECT_EQ(Call(cell.verb), cell.rc);
  EXPECT_STREQ(StateName(StateOf(local_)), StateName(cell.after));
  if (cell.verb == Verb::kAllocate && cell.rc == CM_OK) {
    // The allocated conversation arrives at this process's own TP: take it, to end it.
    ASSERT_EQ(Accept(&partner_), CM_OK);
  }
}

// Every call in every state: the allowed ones as listed, the others a state check (a parameter
// check in Reset) that leaves the state as it was.
std::vector<Cell> EveryCell() {
  const std::vector<Cell> allowed = AllowedCells();
  std::vector<Cell> cells;
  for (CM_INT32 state :
       {CM_INITIALIZE_STATE, CM_SEND_STATE, CM_RECEIVE_STATE, CM_SEND_PENDING_STATE,
        CM_CONFIRM_STATE, CM_CONFIRM_SEND_STATE, CM_CONFIRM_DEALLOCATE_STATE, kReset}) {
    for (int v = 0; v <= static_cast<int>(Verb::kExtractState); ++v) {
      const Verb verb = static_cast<Verb>(v);
      Cell cell{verb, state, state == kReset ? CM_PROGRAM_PARAMETER_CHECK : CM_PROGRAM_STATE_CHECK,
                state};
      for (const Cell& ok : allowed) {
        if (ok.verb == verb && ok.state == state) cell = ok;
      }
      cells.push_back(cell);
    }
  }
  return cells;
}

std::string CellName(const ::testing::TestParamInfo<Cell>& info) {
  std::string name = std::string(StateName(info.param.state)) + "_" + VerbName(info.param.verb);
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Table, StateTableCell, ::testing::ValuesIn(EveryCell()), CellName);

}  // namespace
}  // namespace cpicpair
