// tcp_states.h: the conversation states of CPI-C and which call each state allows, at sync
// levels none and confirm with every call completing before it returns.
//
// The verbs ask StateAllows before any work, so that a call out of turn changes nothing and
// returns CM_PROGRAM_STATE_CHECK. Reset is not a state a conversation is found in: an identifier
// in Reset (never issued, or ended) is not assigned, and the table lookup refuses it first.
#ifndef CPICTCP_TCP_STATES_H
#define CPICTCP_TCP_STATES_H

#include <cstdint>

namespace cpictcp {

enum class ConvState {
  kInitialize,
  kSend,
  kReceive,
  kSendPending,
  kConfirm,
  kConfirmSend,
  kConfirmDeallocate,
  // Reached only through sync point processing, which the provider does not offer; listed so
  // that the table and the extract call know them.
  kDeferReceive,
  kDeferDeallocate,
};

// The calls as the state table groups them.
enum class Call {
  kAllocate,
  kConfirm,
  kConfirmed,
  kDeallocate,       // deallocate type flush, confirm or sync level
  kDeallocateAbend,  // deallocate type abend
  kFlush,
  kPrepareToReceive,
  kReceive,  // receive and wait
  kRequestToSend,
  kSend,
  kSendError,
  kTestRequestToSend,
  kSetForAllocation,  // conversation type, sync level, return control, partner, mode, TP, security
  kSetAnyTime,  // send, prepare-to-receive, deallocate and receive type, error direction, fill
  kExtract,
};

bool StateAllows(Call call, ConvState state);

// The conversation_state value Extract_Conversation_State gives for the state.
int32_t StateValue(ConvState state);

}  // namespace cpictcp

#endif  // CPICTCP_TCP_STATES_H
