#include "rc.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "zepcmema.h"

namespace zep {
namespace {

constexpr char kErrnoText[] = "errno";

// The class of each CPI-C return code from 0 to the largest named one, sending and receiving,
// built from the public list of return codes; every code outside it, or not named in it, is
// CCI_RC_COMMS_ERROR.
struct ClassOf {
  uint32_t sending;
  uint32_t receiving;
};

#define ZEP_CPIC_VALUE(name, sending, receiving, meaning) name,
constexpr int32_t kLargestNamedCode = std::max({ZEP_CPIC_RETURN_CODES(ZEP_CPIC_VALUE)});
#undef ZEP_CPIC_VALUE

constexpr std::array<ClassOf, kLargestNamedCode + 1> MakeClassTable() {
  std::array<ClassOf, kLargestNamedCode + 1> table{};
  for (ClassOf& row : table) row = {CCI_RC_COMMS_ERROR, CCI_RC_COMMS_ERROR};
#define ZEP_CPIC_CLASS(name, sending, receiving, meaning) table[name] = {sending, receiving};
  ZEP_CPIC_RETURN_CODES(ZEP_CPIC_CLASS)
#undef ZEP_CPIC_CLASS
  return table;
}

constexpr std::array<ClassOf, kLargestNamedCode + 1> kClassOf = MakeClassTable();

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
  if (rc < 0 || rc > kLargestNamedCode) return CCI_RC_COMMS_ERROR;
  const ClassOf& row = kClassOf[static_cast<size_t>(rc)];
  return sending != 0 ? row.sending : row.receiving;
}

uint32_t ReportSystemError(cciConvBlock* conv_block, uint32_t reason, int error_number,
                           const char* first_text) {
  cciReportError(conv_block, reason, CM_PRODUCT_SPECIFIC_ERROR, error_number, first_text, kCpicText,
                 kErrnoText);
  return reason;
}

uint32_t ReportClassified(cciConvBlock* conv_block, const VerbInfo& verb, VerbResult result,
                          int32_t sending, const ClassRules& rules, const char* partner) {
  if (result.rc == CM_PRODUCT_SPECIFIC_ERROR) {
    return ReportSystemError(conv_block, CCI_RC_SYSTEM_ERROR, result.error_number, verb.text);
  }
  const uint32_t reason = FinalReason(cciMapCpicRc(result.rc, sending), rules);
  // A retry-possible failure names the partner but no verb; an unclassified one names the verb
  // but no partner.
  const char* first = reason == CCI_RC_COMMS_ERROR ? nullptr : partner;
  const char* third = reason == CCI_RC_ALLOC_RETRY ? nullptr : verb.text;
  cciReportError(conv_block, reason, result.rc, result.rc, first, kCpicText, third);
  return reason;
}

uint32_t ReportUnclassified(cciConvBlock* conv_block, const VerbInfo& verb, VerbResult result,
                            bool verb_first) {
  if (result.rc == CM_PRODUCT_SPECIFIC_ERROR) {
    return ReportSystemError(conv_block, CCI_RC_SYSTEM_ERROR, result.error_number, verb.text);
  }
  cciReportError(conv_block, CCI_RC_COMMS_ERROR, result.rc, result.rc,
                 verb_first ? verb.text : nullptr, kCpicText, verb_first ? nullptr : verb.text);
  return CCI_RC_COMMS_ERROR;
}

int32_t LengthToFirstBlank(const char* field, size_t width) {
  const void* blank = std::memchr(field, ' ', width);
  const size_t length =
      blank == nullptr ? width : static_cast<size_t>(static_cast<const char*>(blank) - field);
  return static_cast<int32_t>(length);
}

}  // namespace zep
