// zepping's conversation through the module.
#include "ping_conversation.h"

#include <cstdio>

#include "secret_input.h"
#include "zepcmema.h"

namespace zeptool {

PingConversation::PingConversation(const char* tool, bool verbose, CallWatch* watch)
    : tool_(tool), verbose_(verbose), watch_(watch), env_(ThreadEnvironment()) {}

void PingConversation::Failed(const char* call, uint32_t rc) {
  PrintFailure(tool_, call, rc, conv_);
  if (verbose_) PrintHistoryTail(tool_, env_.ThreadArea);
}

bool PingConversation::Bind(const std::vector<std::string>& libraries) {
  std::string error;
  if (!InitChannel(&def_, libraries, &error)) {
    std::fprintf(stderr, "%s: %s\n", tool_, error.c_str());
    return false;
  }
  return LoadProvider(tool_, &env_, &def_, &conv_);
}

bool PingConversation::Allocate(const PingPartner& to, const char* password,
                                PingClock::duration* took) {
  const std::string& connection = to.destination.empty() ? to.partner : to.destination;
  // The options' checks keep every name within its field.
  SetField(def_.ConnectionName, connection);
  if (to.destination.empty()) {
    SetField(def_.ModeName, to.mode);
    SetField(def_.TpName, to.tp);
  }
  SetField(def_.UserId, to.user);
  if (!to.user.empty() && password != nullptr) SetField(def_.Password, password);
  uint32_t failed = 0;
  watch_->Calling("cciLu62AllocConv", 0);
  const PingClock::time_point start = PingClock::now();
  const uint32_t rc = cciLu62AllocConv(&env_, &def_, &conv_.block, &failed);
  *took = PingClock::now() - start;
  watch_->Returned();
  Wipe(def_.Password, sizeof def_.Password);
  if (rc != CCI_RC_OK) {
    Failed("cciLu62AllocConv", rc);
    return false;
  }
  partner_ = Trimmed(conv_.block.PartnerLuName, CCI_PARTNER_NAME_LENGTH);
  return true;
}

bool PingConversation::Send(const unsigned char* segment, uint32_t length, uint32_t pieces,
                            uint32_t turn) {
  uint32_t offset = 0;
  for (uint32_t piece = 0; piece < pieces; ++piece) {
    const uint32_t end = static_cast<uint32_t>(uint64_t{length} * (piece + 1) / pieces);
    uint32_t failed = 0;
    watch_->Calling("cciLu62Send", turn);
    const uint32_t rc = cciLu62Send(&env_, &conv_.block, static_cast<int32_t>(end - offset),
                                    segment + offset, &failed);
    watch_->Returned();
    if (rc != CCI_RC_OK) {
      Failed("cciLu62Send", rc);
      return false;
    }
    offset = end;
  }
  return true;
}

bool PingConversation::Receive(uint32_t turn, std::vector<unsigned char>* out) {
  uint32_t length = 0;
  void* data = nullptr;
  uint32_t failed = 0;
  watch_->Calling("cciLu62Receive", turn);
  const uint32_t rc = cciLu62Receive(&env_, &conv_.block, &length, &data, &failed);
  watch_->Returned();
  if (rc != CCI_RC_OK) {
    Failed("cciLu62Receive", rc);
    return false;
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  out->assign(bytes, bytes + length);
  ccxFreeMem(&env_, &conv_.block, data);
  return true;
}

bool PingConversation::Release(uint32_t how, uint32_t turn) {
  watch_->Calling("cciLu62FreeConv", turn);
  const uint32_t rc = cciLu62FreeConv(&env_, &conv_.block, 0, how);
  watch_->Returned();
  if (rc != CM_OK) {
    std::fprintf(stderr, "%s: cciLu62FreeConv returned CPI-C code %u (%s)\n", tool_, rc,
                 CpicRcName(static_cast<int32_t>(rc)));
    return false;
  }
  return true;
}

void PingConversation::Abandon() {
  cciLu62FreeConv(&env_, &conv_.block, 0, CCI_FREE_ABEND);
}

}  // namespace zeptool
