// rc.h: classification of CPI-C return codes into reason codes, and the reports of failed verbs.
#ifndef ZEP_RC_H
#define ZEP_RC_H

#include <cstddef>
#include <cstdint>

#include "frame.h"
#include "zepcc62a.h"

namespace zep {

// The reason class of a CPI-C return code; `sending` picks the send or receive reason for the
// program-error group. Callers never pass 0 or CM_PRODUCT_SPECIFIC_ERROR.
uint32_t cciMapCpicRc(int32_t rc, int32_t sending);

// Which classes a verb's call site keeps as they are; every class it does not keep becomes
// CCI_RC_COMMS_ERROR, and the parameter class becomes `parameter_reason`.
struct ClassRules {
  bool allocation;  // CCI_RC_ALLOC_FAILED and CCI_RC_ALLOC_RETRY
  bool security;    // CCI_RC_CONN_REJECTED
  bool program;     // CCI_RC_SEND_FAILED / CCI_RC_RECEIVE_FAILED
  uint32_t parameter_reason;
};

inline constexpr ClassRules kAllocateRules{true, true, false, CCI_RC_ALLOC_BAD_PARAMETER};
inline constexpr ClassRules kSendRules{true, true, true, CCI_RC_SEND_FAILED};
inline constexpr ClassRules kFlushRules{false, false, true, CCI_RC_SEND_FAILED};
inline constexpr ClassRules kReceiveRules{true, false, true, CCI_RC_RECEIVE_FAILED};

// The first text of a report on the acceptance wait, which names both verbs; every other verb's
// text comes from its descriptor.
inline constexpr char kAcceptWaitText[] = " (cmaccp/cmwait)";

inline constexpr char kCpicText[] = "CPI-C";

// Reports a verb that returned CM_PRODUCT_SPECIFIC_ERROR with the errno it left, and returns
// `reason`. `first_text` is the verb text, or for cminit the symbolic destination name.
uint32_t ReportSystemError(cciConvBlock* conv_block, uint32_t reason, int error_number,
                           const char* first_text);

// Reports a failed `verb` that its call site classifies, and returns the final reason. A code of
// 20 takes the errno path instead. `partner` is the partner name of the report.
uint32_t ReportClassified(cciConvBlock* conv_block, const VerbInfo& verb, VerbResult result,
                          int32_t sending, const ClassRules& rules, const char* partner);

// Reports a failed `verb` whose every code but 20 gives CCI_RC_COMMS_ERROR, with the verb text as
// the first text (`verb_first`) or as the third.
uint32_t ReportUnclassified(cciConvBlock* conv_block, const VerbInfo& verb, VerbResult result,
                            bool verb_first);

// The number of characters before the first blank of a fixed-width field, or its full width.
int32_t LengthToFirstBlank(const char* field, size_t width);

}  // namespace zep

#endif  // ZEP_RC_H
