// Release: ends the conversation with a flush or abnormally, or leaves it alone when the partner
// has already ended it. Nothing is reported; cmdeal's own return code is the result.
#include "frame.h"
#include "zepcc62a.h"

namespace zep {
namespace {

uint32_t Release(cciCallEnv* callEnv, cciConvBlock* convBlock, uint32_t freeOptions) {
  if (convBlock->PartnerDeallocated != 0) {
    convBlock->PartnerDeallocated = 0;
    return 0;
  }
  // Only a side that holds the send right can end cleanly; everything else ends abnormally.
  CM_INT32 type = (convBlock->InSendState != 0 && (freeOptions & CCI_FREE_ABEND) == 0)
                      ? CM_DEALLOCATE_FLUSH
                      : CM_DEALLOCATE_ABEND;
  // One return-code variable serves both verbs, so the result is cmdeal's code.
  CM_INT32 rc = 0;
  unsigned char* id = convBlock->ConversationId;

  // Neither verb is reported, so the errno each leaves is not needed. The deallocation's exit
  // record carries 0 whatever cmdeal returned (the verb list says so).
  BracketVerb(callEnv, kCmSdtProc, rc, id, &type);
  BracketVerb(callEnv, kCmDealProc, rc, id);
  return static_cast<uint32_t>(rc);
}

}  // namespace
}  // namespace zep

extern "C" CCI_API uint32_t cciLu62FreeConv(cciCallEnv* callEnv, cciConvBlock* convBlock,
                                            uint32_t /*ignoredArg*/, uint32_t freeOptions) {
  return zep::Framed(callEnv, zep::fid::kFreeConv,
                     [&] { return zep::Release(callEnv, convBlock, freeOptions); });
}
