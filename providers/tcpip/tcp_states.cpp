// The conversation state table.
#include "tcp_states.h"

#include "cpictcp.h"

namespace cpictcp {

bool StateAllows(Call call, ConvState state) {
  using S = ConvState;
  const bool sending = state == S::kSend || state == S::kSendPending;
  const bool confirming =
      state == S::kConfirm || state == S::kConfirmSend || state == S::kConfirmDeallocate;
  switch (call) {
    case Call::kAllocate:
    case Call::kSetForAllocation:
      return state == S::kInitialize;
    case Call::kSend:
    case Call::kFlush:
    case Call::kConfirm:
    case Call::kPrepareToReceive:
    case Call::kDeallocate:
      return sending;
    case Call::kReceive:
      return sending || state == S::kReceive;
    case Call::kConfirmed:
      return confirming;
    case Call::kSendError:
    case Call::kRequestToSend:
      return sending || confirming || state == S::kReceive;
    case Call::kTestRequestToSend:
      return sending || state == S::kReceive;
    case Call::kDeallocateAbend:
    case Call::kSetAnyTime:
    case Call::kExtract:
      return true;
  }
  return false;
}

int32_t StateValue(ConvState state) {
  switch (state) {
    case ConvState::kInitialize:
      return CM_INITIALIZE_STATE;
    case ConvState::kSend:
      return CM_SEND_STATE;
    case ConvState::kReceive:
      return CM_RECEIVE_STATE;
    case ConvState::kSendPending:
      return CM_SEND_PENDING_STATE;
    case ConvState::kConfirm:
      return CM_CONFIRM_STATE;
    case ConvState::kConfirmSend:
      return CM_CONFIRM_SEND_STATE;
    case ConvState::kConfirmDeallocate:
      return CM_CONFIRM_DEALLOCATE_STATE;
    case ConvState::kDeferReceive:
      return CM_DEFER_RECEIVE_STATE;
    case ConvState::kDeferDeallocate:
      return CM_DEFER_DEALLOCATE_STATE;
  }
  return CM_INITIALIZE_STATE;
}

}  // namespace cpictcp
