// Release: ends the conversation with a flush or abnormally, or leaves it alone when the partner
// has already ended it. Nothing is reported; cmdeal's own return code is the result.
#include "frame.h"
#include "zepcc62a.h"

namespace zep {
namespace {

uint32_t Release(cciCallEnv* call_env, cciConvBlock* conv_block, uint32_t free_options) {
  if (conv_block->PartnerDeallocated != 0) {
    conv_block->PartnerDeallocated = 0;
    return 0;
  }
  // Only a side that holds the send right can end cleanly; everything else ends abnormally.
  CM_INT32 type = (conv_block->InSendState != 0 && (free_options & CCI_FREE_ABEND) == 0)
                      ? CM_DEALLOCATE_FLUSH
                      : CM_DEALLOCATE_ABEND;
  // One return-code variable serves both verbs, so the result is cmdeal's code.
  CM_INT32 rc = 0;
  unsigned char* id = conv_block->ConversationId;

  // Neither verb is reported, so the errno each leaves is not needed. The deallocation's exit
  // record carries 0 whatever cmdeal returned (the verb list says so).
  BracketVerb(call_env, kCmSdtProc, rc, id, &type);
  BracketVerb(call_env, kCmDealProc, rc, id);
  return static_cast<uint32_t>(rc);
}

}  // namespace
}  // namespace zep

extern "C" CCI_API uint32_t cciLu62FreeConv(cciCallEnv* call_env, cciConvBlock* conv_block,
                                            uint32_t /*ignored_arg*/, uint32_t free_options) {
  return zep::Framed(call_env, zep::fid::kFreeConv,
                     [&] { return zep::Release(call_env, conv_block, free_options); });
}
