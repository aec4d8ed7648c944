// Names for the module's codes and records.
#include "tool_names.h"

#include <cstdio>

#include "zepcc62a.h"

namespace zeptool {
namespace {

constexpr ReasonInfo kReasons[] = {
    {CCI_RC_OK, "CCI_RC_OK", "the call succeeded", "nothing"},
    {CCI_RC_ALLOC_FAILED, "CCI_RC_ALLOC_FAILED",
     "the partner refused the conversation for good: its TP name is not known or not available,"
     " or the conversation type does not match",
     "check the TP name and the partner's configuration; trying again does not help until they"
     " change"},
    {CCI_RC_ALLOC_RETRY, "CCI_RC_ALLOC_RETRY",
     "the conversation could not be started now: nobody answers for the partner LU, or its TP is"
     " busy",
     "start the partner (the responder) or wait and try again; with the loopback provider, check"
     " that the responder runs and its address file is current, and read the provider's log"},
    {CCI_RC_ALLOC_BAD_PARAMETER, "CCI_RC_ALLOC_BAD_PARAMETER",
     "CPI-C refused a name of the channel definition: an unknown partner LU, mode or symbolic"
     " destination",
     "check the partner LU, mode and symbolic destination against the CPI-C configuration"},
    {CCI_RC_CONN_REJECTED, "CCI_RC_CONN_REJECTED",
     "the partner refused the conversation's security: user id or password wrong or missing",
     "check the user id and the password, and the partner's list of users"},
    {CCI_RC_SEND_FAILED, "CCI_RC_SEND_FAILED",
     "a send or a flush failed with a program error or a parameter error",
     "see the CPI-C code in the report; the partner may have ended the conversation or reported"
     " an error of its own"},
    {CCI_RC_BAD_SEGMENT, "CCI_RC_BAD_SEGMENT",
     "a received segment does not start with a valid transmission segment header",
     "the partner does not speak the channel protocol, or the data was damaged: see the failure"
     " capture's dump of the header"},
    {CCI_RC_RECEIVE_FAILED, "CCI_RC_RECEIVE_FAILED",
     "a receive failed with a program error or a parameter error, often because the partner"
     " ended the conversation while this side waited for data",
     "see the CPI-C code in the report and what the partner did at that moment"},
    {CCI_RC_COMMS_ERROR, "CCI_RC_COMMS_ERROR",
     "a CPI-C call failed in any other way: the conversation broke (the partner ended it"
     " abnormally, the connection was lost)",
     "see the CPI-C code and the verb in the report, and the partner's and the provider's logs;"
     " the conversation is over"},
    {CCI_RC_LOAD_FAILED, "CCI_RC_LOAD_FAILED",
     "the CPI-C library could not be loaded, or it lacks one of the calls",
     "check the library name and the system's library search path; the library must export the"
     " 18 CPI-C calls"},
    {CCI_RC_NO_TP_NAME, "CCI_RC_NO_TP_NAME", "acceptance was asked for without a TP name",
     "give the TP name to accept conversations for"},
    {CCI_RC_INIT_SYSTEM_ERROR, "CCI_RC_INIT_SYSTEM_ERROR",
     "cminit failed with an error of the CPI-C product; the report carries the errno it left",
     "see the errno in the report and the CPI-C product's own log"},
    {CCI_RC_SYSTEM_ERROR, "CCI_RC_SYSTEM_ERROR",
     "a CPI-C call failed with an error of the CPI-C product; the report carries the errno it"
     " left",
     "see the errno and the verb in the report, and the CPI-C product's own log"},
    {CCI_RC_PARAMETER_ERROR, "CCI_RC_PARAMETER_ERROR",
     "the class of CPI-C parameter errors, which every caller turns into its own code; never"
     " returned",
     "nothing: a call returns the final code instead"},
};

constexpr CodeName kCpicCodes[] = {
    {CM_OK, "CM_OK"},
    {CM_ALLOCATE_FAILURE_NO_RETRY, "CM_ALLOCATE_FAILURE_NO_RETRY"},
    {CM_ALLOCATE_FAILURE_RETRY, "CM_ALLOCATE_FAILURE_RETRY"},
    {CM_CONVERSATION_TYPE_MISMATCH, "CM_CONVERSATION_TYPE_MISMATCH"},
    {CM_PIP_NOT_SPECIFIED_CORRECTLY, "CM_PIP_NOT_SPECIFIED_CORRECTLY"},
    {CM_SECURITY_NOT_VALID, "CM_SECURITY_NOT_VALID"},
    {CM_SYNC_LVL_NOT_SUPPORTED_LU, "CM_SYNC_LVL_NOT_SUPPORTED_LU"},
    {CM_SYNC_LVL_NOT_SUPPORTED_PGM, "CM_SYNC_LVL_NOT_SUPPORTED_PGM"},
    {CM_TPN_NOT_RECOGNIZED, "CM_TPN_NOT_RECOGNIZED"},
    {CM_TP_NOT_AVAILABLE_NO_RETRY, "CM_TP_NOT_AVAILABLE_NO_RETRY"},
    {CM_TP_NOT_AVAILABLE_RETRY, "CM_TP_NOT_AVAILABLE_RETRY"},
    {CM_DEALLOCATED_ABEND, "CM_DEALLOCATED_ABEND"},
    {CM_DEALLOCATED_NORMAL, "CM_DEALLOCATED_NORMAL"},
    {CM_PARAMETER_ERROR, "CM_PARAMETER_ERROR"},
    {CM_PRODUCT_SPECIFIC_ERROR, "CM_PRODUCT_SPECIFIC_ERROR"},
    {CM_PROGRAM_ERROR_NO_TRUNC, "CM_PROGRAM_ERROR_NO_TRUNC"},
    {CM_PROGRAM_ERROR_PURGING, "CM_PROGRAM_ERROR_PURGING"},
    {CM_PROGRAM_ERROR_TRUNC, "CM_PROGRAM_ERROR_TRUNC"},
    {CM_PROGRAM_PARAMETER_CHECK, "CM_PROGRAM_PARAMETER_CHECK"},
    {CM_PROGRAM_STATE_CHECK, "CM_PROGRAM_STATE_CHECK"},
    {CM_RESOURCE_FAILURE_NO_RETRY, "CM_RESOURCE_FAILURE_NO_RETRY"},
    {CM_RESOURCE_FAILURE_RETRY, "CM_RESOURCE_FAILURE_RETRY"},
    {CM_OPERATION_INCOMPLETE, "CM_OPERATION_INCOMPLETE"},
};

constexpr FunctionInfo kFunctions[] = {
    {0x2019, "cciLu62AllocConv", false},
    {0x201A, "cciLu62AcceptConv", false},
    {0x201B, "cciLu62FreeConv", false},
    {0x201C, "cciLu62Send", false},
    {0x201D, "cciLu62Receive", false},
    {0x2020, "cciLu62GetUniversalAddress", false},
    {0x2021, "cciLu62SetBuffers", false},
    {0x2026, "cciLu62LoadDLLs", false},
    {0x202E, "cciLu62CheckComms", false},
    {0x202F, "cciLu62CheckConfig", false},
    {0x20BD, "cmaccp", true},
    {0x20BE, "cmallc", true},
    {0x20BF, "cmdeal", true},
    {0x20C0, "cmepln", true},
    {0x20C1, "cmflus", true},
    {0x20C2, "cminit", true},
    {0x20C3, "cmrcv", true},
    {0x20C4, "cmsend", true},
    {0x20C5, "cmsdt", true},
    {0x20C6, "cmsltp", true},
    {0x20C7, "cmsmn", true},
    {0x20C8, "cmspln", true},
    {0x20C9, "cmstpn", true},
    {0x20CA, "cmwait", true},
    {0x20CB, "xcscsp", true},
    {0x20CC, "xcscst", true},
    {0x20CD, "xcscsu", true},
};

// cciLu62FreeConv returns the CPI-C code of its last verb, not a reason code.
constexpr uint16_t kFreeConvId = 0x201B;

std::string Hex(uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*x", digits, value);
  return text;
}

std::string FunctionText(uint16_t id) {
  const FunctionInfo* info = FindFunction(id);
  return info != nullptr ? info->name : "function " + Hex(id, 4);
}

}  // namespace

std::span<const ReasonInfo> Reasons() {
  return kReasons;
}
std::span<const CodeName> CpicCodes() {
  return kCpicCodes;
}
std::span<const FunctionInfo> Functions() {
  return kFunctions;
}

const ReasonInfo* FindReason(uint32_t value) {
  for (const ReasonInfo& row : kReasons) {
    if (row.value == value) return &row;
  }
  return nullptr;
}

const char* FindCpicName(int32_t rc) {
  for (const CodeName& row : kCpicCodes) {
    if (row.value == rc) return row.name;
  }
  return nullptr;
}

const FunctionInfo* FindFunction(uint16_t id) {
  for (const FunctionInfo& row : kFunctions) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

const char* ReasonName(uint32_t reason) {
  const ReasonInfo* info = FindReason(reason);
  return info != nullptr ? info->name : "unknown";
}

const char* CpicRcName(int32_t rc) {
  const char* name = FindCpicName(rc);
  return name != nullptr ? name : "unknown";
}

HistoryRecord DecodeRecord(uint32_t record) {
  HistoryRecord decoded{};
  decoded.function = static_cast<uint16_t>(record & 0xFFFFu);
  decoded.entry = (record & kEntryMark) == kEntryMark;
  decoded.value = decoded.entry ? 0 : static_cast<uint16_t>(record >> 16);
  return decoded;
}

std::string DescribeExitValue(uint16_t function, uint16_t value) {
  const FunctionInfo* info = FindFunction(function);
  const bool reason = info != nullptr && !info->verb && function != kFreeConvId;
  if (value == 0) return reason ? "0 CCI_RC_OK" : "0 CM_OK";
  if (reason) {
    // Only the low half of a reason code survives; every reason code differs in it.
    for (const ReasonInfo& row : kReasons) {
      if (row.value != 0 && (row.value & 0xFFFFu) == value) {
        return Hex(value, 4) + " " + row.name + " (" + Hex(row.value, 8) + ")";
      }
    }
    return Hex(value, 4);
  }
  const auto rc = static_cast<int32_t>(static_cast<int16_t>(value));
  const char* name = FindCpicName(rc);
  return std::to_string(rc) + (name != nullptr ? std::string(" ") + name : std::string());
}

std::string DescribeRecord(uint32_t record) {
  const HistoryRecord decoded = DecodeRecord(record);
  const std::string function =
      FunctionText(decoded.function) + " (" + Hex(decoded.function, 4) + ")";
  if (decoded.entry) return "entry " + function;
  return "exit " + function + ": " + DescribeExitValue(decoded.function, decoded.value);
}

std::vector<uint32_t> RingInOrder(const uint32_t* ring, std::size_t size, int32_t next_index,
                                  std::size_t tail) {
  std::vector<uint32_t> records;
  if (size == 0) return records;
  const std::size_t start =
      next_index >= 0 && static_cast<std::size_t>(next_index) < size ? next_index : 0;
  for (std::size_t i = 0; i < size; ++i) {
    const uint32_t record = ring[(start + i) % size];
    if (record != 0) records.push_back(record);
  }
  if (records.size() > tail) records.erase(records.begin(), records.end() - tail);
  return records;
}

std::vector<std::string> CallTree(const std::vector<uint32_t>& records) {
  std::vector<std::string> lines;
  std::size_t depth = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const HistoryRecord record = DecodeRecord(records[i]);
    if (record.entry) {
      const bool closes_next = i + 1 < records.size() && !DecodeRecord(records[i + 1]).entry &&
                               DecodeRecord(records[i + 1]).function == record.function;
      if (closes_next) {
        const HistoryRecord exit = DecodeRecord(records[++i]);
        lines.push_back(std::string(2 * depth, ' ') + FunctionText(record.function) + " -> " +
                        DescribeExitValue(exit.function, exit.value));
      } else {
        lines.push_back(std::string(2 * depth, ' ') + FunctionText(record.function));
        ++depth;
      }
    } else {
      // An exit whose entry fell out of the ring stays at the outermost level.
      if (depth > 0) --depth;
      lines.push_back(std::string(2 * depth, ' ') + FunctionText(record.function) + " -> " +
                      DescribeExitValue(record.function, record.value));
    }
  }
  return lines;
}

}  // namespace zeptool
