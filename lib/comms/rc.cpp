#include "rc.h"

#include <array>
#include <cstring>

#include "zepcmema.h"

namespace zep {
namespace {

constexpr char kErrnoText[] = "errno";
// Placeholder for the program-error group, resolved by the sending flag.
constexpr uint32_t kProgramClass = 1;

// Return codes 1 to 27, in order.
constexpr std::array<uint32_t, 27> kClassOf = {
    CCI_RC_ALLOC_FAILED,     // 1  allocate failure, no retry
    CCI_RC_ALLOC_RETRY,      // 2  allocate failure, retry
    CCI_RC_ALLOC_FAILED,     // 3  conversation type mismatch
    CCI_RC_COMMS_ERROR,      // 4
    CCI_RC_COMMS_ERROR,      // 5  PIP not specified correctly
    CCI_RC_CONN_REJECTED,    // 6  security not valid
    CCI_RC_COMMS_ERROR,      // 7  sync level not supported by the LU
    CCI_RC_COMMS_ERROR,      // 8  sync level not supported by the program
    CCI_RC_ALLOC_FAILED,     // 9  TP name not recognised
    CCI_RC_ALLOC_FAILED,     // 10 TP not available, no retry
    CCI_RC_ALLOC_RETRY,      // 11 TP not available, retry
    CCI_RC_COMMS_ERROR,      // 12
    CCI_RC_COMMS_ERROR,      // 13
    CCI_RC_COMMS_ERROR,      // 14
    CCI_RC_COMMS_ERROR,      // 15
    CCI_RC_COMMS_ERROR,      // 16
    CCI_RC_COMMS_ERROR,      // 17 deallocated abend
    CCI_RC_COMMS_ERROR,      // 18 deallocated normal
    CCI_RC_PARAMETER_ERROR,  // 19 parameter error
    CCI_RC_COMMS_ERROR,      // 20 product-specific error (callers report it with errno)
    kProgramClass,           // 21 program error, no truncation
    kProgramClass,           // 22 program error, purging
    kProgramClass,           // 23 program error, truncation
    CCI_RC_PARAMETER_ERROR,  // 24 program parameter check
    kProgramClass,           // 25 program state check
    CCI_RC_COMMS_ERROR,      // 26 resource failure, no retry
    CCI_RC_COMMS_ERROR,      // 27 resource failure, retry
};

uint32_t FinalReason(uint32_t cls, const ClassRules& rules) {
  switch (cls) {
    case CCI_RC_ALLOC_FAILED:
    case CCI_RC_ALLOC_RETRY:
      return rules.allocation ? cls : CCI_RC_COMMS_ERROR;
    case CCI_RC_CONN_REJECTED:
      return rules.security ? cls : CCI_RC_COMMS_ERROR;
    case CCI_RC_SEND_FAILED:
    case CCI_RC_RECEIVE_FAILED:
      return rules.program ? cls : CCI_RC_COMMS_ERROR;
    case CCI_RC_PARAMETER_ERROR:
      return rules.parameter_reason;
    default:
      return CCI_RC_COMMS_ERROR;
  }
}

}  // namespace

uint32_t cciMapCpicRc(int32_t rc, int32_t sending) {
  if (rc < 1 || rc > static_cast<int32_t>(kClassOf.size())) return CCI_RC_COMMS_ERROR;
  const uint32_t cls = kClassOf[static_cast<size_t>(rc - 1)];
  if (cls != kProgramClass) return cls;
  return sending != 0 ? CCI_RC_SEND_FAILED : CCI_RC_RECEIVE_FAILED;
}

uint32_t ReportSystemError(cciConvBlock* convBlock, uint32_t reason, int error_number,
                           const char* first_text) {
  cciReportError(convBlock, reason, CM_PRODUCT_SPECIFIC_ERROR, error_number, first_text, kCpicText,
                 kErrnoText);
  return reason;
}

uint32_t ReportClassified(cciConvBlock* convBlock, const VerbResult& result, int32_t sending,
                          const ClassRules& rules, const char* verb_text, const char* partner) {
  if (result.rc == CM_PRODUCT_SPECIFIC_ERROR) {
    return ReportSystemError(convBlock, CCI_RC_SYSTEM_ERROR, result.error_number, verb_text);
  }
  const uint32_t reason = FinalReason(cciMapCpicRc(result.rc, sending), rules);
  // A retry-possible failure names the partner but no verb; an unclassified one names the verb
  // but no partner.
  const char* first = reason == CCI_RC_COMMS_ERROR ? nullptr : partner;
  const char* third = reason == CCI_RC_ALLOC_RETRY ? nullptr : verb_text;
  cciReportError(convBlock, reason, result.rc, result.rc, first, kCpicText, third);
  return reason;
}

uint32_t ReportUnclassified(cciConvBlock* convBlock, const VerbResult& result,
                            const char* verb_text, bool verb_first) {
  if (result.rc == CM_PRODUCT_SPECIFIC_ERROR) {
    return ReportSystemError(convBlock, CCI_RC_SYSTEM_ERROR, result.error_number, verb_text);
  }
  cciReportError(convBlock, CCI_RC_COMMS_ERROR, result.rc, result.rc,
                 verb_first ? verb_text : nullptr, kCpicText, verb_first ? nullptr : verb_text);
  return CCI_RC_COMMS_ERROR;
}

int32_t LengthToFirstBlank(const char* field, size_t width) {
  const void* blank = std::memchr(field, ' ', width);
  const size_t length =
      blank == nullptr ? width : static_cast<size_t>(static_cast<const char*>(blank) - field);
  return static_cast<int32_t>(length);
}

}  // namespace zep
