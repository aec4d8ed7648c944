// The conversation calls of the TCP/IP provider: argument checks and the state table; the work
// is in the engine (tcp_engine.h). The set and extract calls are in tcp_characteristics.cpp.
//
// The module's header comes first, for the check of the calls' forms at the end.
#include "zepcc62a.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "cpictcp.h"
#include "tcp_config.h"
#include "tcp_diag.h"
#include "tcp_engine.h"
#include "tcp_verb_common.h"

using namespace cpictcp;

#include "../provider_forms.h"

namespace {

constexpr char kDescription[] = "cpictcp TCP/IP CPI-C provider over TCP";

}  // namespace

extern "C" {

int CM_ENTRY WinCPICStartup(uint16_t version_requested, WCPICDATA* data) {
  (void)version_requested;
  if (data != nullptr) {
    data->wVersion = 0x0001;
    std::memset(data->szDescription, 0, sizeof data->szDescription);
    std::memcpy(data->szDescription, kDescription, sizeof kDescription);
  }
  return 0;
}

void CM_ENTRY cminit(unsigned char* conversation_id, unsigned char* sym_dest_name,
                     CM_INT32* rc) try {
  if (rc == nullptr) return;
  if (conversation_id == nullptr || sym_dest_name == nullptr) {
    Finish("cminit", nullptr, rc, CM_PROGRAM_PARAMETER_CHECK);
    return;
  }
  StartTrace();
  int error = 0;
  std::string why;
  const std::shared_ptr<const Config> config = CurrentConfig(&error, &why);
  if (config == nullptr) {
    Complain("%s", why.c_str());
    Finish("cminit", nullptr, rc, CM_PRODUCT_SPECIFIC_ERROR, error);
    return;
  }
  // Eight blanks: the partner is set explicitly with the calls that follow.
  const std::string name = Trimmed(sym_dest_name, kMaxSymDest);
  const SideInfo* side = nullptr;
  if (!name.empty()) {
    side = config->FindSide(name);
    if (side == nullptr) {
      LogAbout(name, "cminit: symbolic destination %s refused: %s has no sidest statement for it",
               name.c_str(), config->path.c_str());
      Finish("cminit", nullptr, rc, CM_PROGRAM_PARAMETER_CHECK);
      return;
    }
  }
  ConversationPtr conv = NewConversation();
  if (conv == nullptr) {
    Finish("cminit", nullptr, rc, CM_PRODUCT_SPECIFIC_ERROR, ENOMEM);
    return;
  }
  if (side != nullptr) {
    conv->partner_lu = side->partner_lu;
    conv->mode = side->mode;
    conv->tp_name = side->tp_name;
  }
  EncodeConversationId(conv->id, conversation_id);
  Finish("cminit", conversation_id, rc, CM_OK);
} catch (...) {
  Escaped(rc);
}

void CM_ENTRY cmallc(unsigned char* conversation_id, CM_INT32* rc) try {
  if (rc == nullptr) return;
  Conversation* conv = nullptr;
  if (!Lookup("cmallc", conversation_id, rc, Call::kAllocate, &conv)) return;
  int sys_error = 0;
  const int32_t code = Allocate(*conv, &sys_error);
  Finish("cmallc", conversation_id, rc, code, sys_error);
} catch (...) {
  Escaped(rc);
}

void CM_ENTRY cmsltp(unsigned char* tp_name, CM_INT32* tp_name_length, CM_INT32* rc) try {
  if (rc == nullptr) return;
  if (tp_name == nullptr || tp_name_length == nullptr || *tp_name_length < 1 ||
      *tp_name_length > kMaxTextArgument) {
    Finish("cmsltp", nullptr, rc, CM_PROGRAM_PARAMETER_CHECK);
    return;
  }
  // A TP name from a fixed-width field arrives with its padding; the blanks are not part of it.
  const std::string name = Trimmed(tp_name, static_cast<std::size_t>(*tp_name_length));
  if (!FitsField(NameField::kTpName, name)) {
    Finish("cmsltp", nullptr, rc, CM_PROGRAM_PARAMETER_CHECK);
    return;
  }
  StartTrace();
  int sys_error = 0;
  const int32_t code = SpecifyLocalTp(name, &sys_error);
  Finish("cmsltp", nullptr, rc, code, sys_error);
} catch (...) {
  Escaped(rc);
}

void CM_ENTRY cmaccp(unsigned char* conversation_id, CM_INT32* rc) try {
  if (rc == nullptr) return;
  if (conversation_id == nullptr) {
    Finish("cmaccp", nullptr, rc, CM_PROGRAM_PARAMETER_CHECK);
    return;
  }
  StartTrace();
  ConversationPtr conv;
  int sys_error = 0;
  const int32_t code = AcceptConversation(&conv, &sys_error);
  if (code != CM_OK) {
    Finish("cmaccp", nullptr, rc, code, sys_error);
    return;
  }
  EncodeConversationId(conv->id, conversation_id);
  Finish("cmaccp", conversation_id, rc, CM_OK);
} catch (...) {
  Escaped(rc);
}

void CM_ENTRY cmwait(unsigned char* conversation_id, CM_INT32* conversation_rc, CM_INT32* rc) try {
  (void)conversation_id;
  (void)conversation_rc;
  if (rc == nullptr) return;
  // cmaccp completes before it returns, so no operation is ever outstanding.
  Finish("cmwait", nullptr, rc, CM_PROGRAM_STATE_CHECK);
} catch (...) {
  Escaped(rc);
}

void CM_ENTRY cmdeal(unsigned char* conversation_id, CM_INT32* rc) try {
  if (rc == nullptr) return;
  Conversation* conv = nullptr;
  if (conversation_id != nullptr && FindConversation(conversation_id, &conv) == CM_OK &&
      conv->state == ConvState::kInitialize) {
    // Never allocated: it just ends, whatever the type.
    Finish("cmdeal", conversation_id, rc, Deallocate(*conv));
    return;
  }
  // An abend is allowed in every state, the other types only with the send right.
  const Call call = conv != nullptr && conv->deallocate_type == CM_DEALLOCATE_ABEND
                        ? Call::kDeallocateAbend
                        : Call::kDeallocate;
  conv = nullptr;
  if (!Lookup("cmdeal", conversation_id, rc, call, &conv)) return;
  Finish("cmdeal", conversation_id, rc, Deallocate(*conv));
} catch (...) {
  Escaped(rc);
}

void CM_ENTRY cmrcv(unsigned char* conversation_id, unsigned char* buffer,
                    CM_INT32* requested_length, CM_INT32* data_received, CM_INT32* received_length,
                    CM_INT32* status_received, CM_INT32* request_to_send_received,
                    CM_INT32* rc) try {
  if (rc == nullptr) return;
  if (conversation_id == nullptr || requested_length == nullptr || data_received == nullptr ||
      received_length == nullptr || status_received == nullptr ||
      request_to_send_received == nullptr) {
    Finish("cmrcv", conversation_id, rc, CM_PROGRAM_PARAMETER_CHECK);
    return;
  }
  // The outputs say "nothing" whatever the outcome, so that no caller reads a stale length.
  *data_received = CM_NO_DATA_RECEIVED;
  *received_length = 0;
  *status_received = CM_NO_STATUS_RECEIVED;
  *request_to_send_received = 0;
  Conversation* conv = nullptr;
  if (!Lookup("cmrcv", conversation_id, rc, Call::kReceive, &conv)) return;
  const int32_t code = ReceiveRecord(*conv, buffer, *requested_length, data_received,
                                     received_length, status_received);
  *request_to_send_received = TakeRequestToSend(*conv);
  TCP_TRACE("cmrcv %016llx: %d bytes, data %d, status %d", IdForTrace(conversation_id),
            *received_length, *data_received, *status_received);
  Finish("cmrcv", conversation_id, rc, code);
} catch (...) {
  Escaped(rc);
}

void CM_ENTRY cmsend(unsigned char* conversation_id, unsigned char* data, CM_INT32* send_length,
                     CM_INT32* request_to_send_received, CM_INT32* rc) try {
  if (rc == nullptr) return;
  if (conversation_id == nullptr || send_length == nullptr || request_to_send_received == nullptr) {
    Finish("cmsend", conversation_id, rc, CM_PROGRAM_PARAMETER_CHECK);
    return;
  }
  *request_to_send_received = 0;
  Conversation* conv = nullptr;
  if (!Lookup("cmsend", conversation_id, rc, Call::kSend, &conv)) return;
  const int32_t code = SendRecord(*conv, data, *send_length);
  *request_to_send_received = TakeRequestToSend(*conv);
  Finish("cmsend", conversation_id, rc, code);
} catch (...) {
  Escaped(rc);
}

void CM_ENTRY cmflus(unsigned char* conversation_id, CM_INT32* rc) try {
  if (rc == nullptr) return;
  Conversation* conv = nullptr;
  if (!Lookup("cmflus", conversation_id, rc, Call::kFlush, &conv)) return;
  Finish("cmflus", conversation_id, rc, Flush(*conv));
} catch (...) {
  Escaped(rc);
}

void CM_ENTRY cmcfm(unsigned char* conversation_id, CM_INT32* request_to_send_received,
                    CM_INT32* rc) try {
  if (rc == nullptr) return;
  if (request_to_send_received == nullptr) {
    Finish("cmcfm", conversation_id, rc, CM_PROGRAM_PARAMETER_CHECK);
    return;
  }
  *request_to_send_received = CM_REQ_TO_SEND_NOT_RECEIVED;
  Conversation* conv = nullptr;
  if (!Lookup("cmcfm", conversation_id, rc, Call::kConfirm, &conv)) return;
  const int32_t code = Confirm(*conv);
  *request_to_send_received = TakeRequestToSend(*conv);
  Finish("cmcfm", conversation_id, rc, code);
} catch (...) {
  Escaped(rc);
}

void CM_ENTRY cmcfmd(unsigned char* conversation_id, CM_INT32* rc) try {
  if (rc == nullptr) return;
  Conversation* conv = nullptr;
  if (!Lookup("cmcfmd", conversation_id, rc, Call::kConfirmed, &conv)) return;
  Finish("cmcfmd", conversation_id, rc, Confirmed(*conv));
} catch (...) {
  Escaped(rc);
}

void CM_ENTRY cmptr(unsigned char* conversation_id, CM_INT32* rc) try {
  if (rc == nullptr) return;
  Conversation* conv = nullptr;
  if (!Lookup("cmptr", conversation_id, rc, Call::kPrepareToReceive, &conv)) return;
  Finish("cmptr", conversation_id, rc, PrepareToReceive(*conv));
} catch (...) {
  Escaped(rc);
}

void CM_ENTRY cmrts(unsigned char* conversation_id, CM_INT32* rc) try {
  if (rc == nullptr) return;
  Conversation* conv = nullptr;
  if (!Lookup("cmrts", conversation_id, rc, Call::kRequestToSend, &conv)) return;
  Finish("cmrts", conversation_id, rc, RequestToSend(*conv));
} catch (...) {
  Escaped(rc);
}

void CM_ENTRY cmserr(unsigned char* conversation_id, CM_INT32* request_to_send_received,
                     CM_INT32* rc) try {
  if (rc == nullptr) return;
  if (request_to_send_received == nullptr) {
    Finish("cmserr", conversation_id, rc, CM_PROGRAM_PARAMETER_CHECK);
    return;
  }
  *request_to_send_received = CM_REQ_TO_SEND_NOT_RECEIVED;
  Conversation* conv = nullptr;
  if (!Lookup("cmserr", conversation_id, rc, Call::kSendError, &conv)) return;
  const int32_t code = SendError(*conv);
  *request_to_send_received = TakeRequestToSend(*conv);
  Finish("cmserr", conversation_id, rc, code);
} catch (...) {
  Escaped(rc);
}

void CM_ENTRY cmtrts(unsigned char* conversation_id, CM_INT32* request_to_send_received,
                     CM_INT32* rc) try {
  if (rc == nullptr) return;
  if (request_to_send_received == nullptr) {
    Finish("cmtrts", conversation_id, rc, CM_PROGRAM_PARAMETER_CHECK);
    return;
  }
  *request_to_send_received = CM_REQ_TO_SEND_NOT_RECEIVED;
  Conversation* conv = nullptr;
  if (!Lookup("cmtrts", conversation_id, rc, Call::kTestRequestToSend, &conv)) return;
  const int32_t code = Poll(*conv);
  *request_to_send_received = TakeRequestToSend(*conv);
  Finish("cmtrts", conversation_id, rc, code);
} catch (...) {
  Escaped(rc);
}

}  // extern "C"
