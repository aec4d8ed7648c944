// tool_names.h: names for what the module returns and records: reason codes (with what they
// mean and what to do), CPI-C return codes, FunctionIds, and the records of a thread's function
// history, decoded and laid out as a call tree.
#ifndef ZEP_TOOLS_TOOL_NAMES_H
#define ZEP_TOOLS_TOOL_NAMES_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zeptool {

struct ReasonInfo {
  uint32_t value;
  const char* name;
  const char* meaning;
  const char* action;
};

struct CodeName {
  int32_t value;
  const char* name;
};

struct FunctionInfo {
  uint16_t id;
  const char* name;
  bool verb;  // a CPI-C call, whose exit record carries its return code
};

std::span<const ReasonInfo> Reasons();
std::span<const CodeName> CpicCodes();
std::span<const FunctionInfo> Functions();

// Null when the value has no name.
const ReasonInfo* FindReason(uint32_t value);
const char* FindCpicName(int32_t rc);
const FunctionInfo* FindFunction(uint16_t id);

// Names for messages; "unknown" when the value has none.
const char* ReasonName(uint32_t reason);
const char* CpicRcName(int32_t rc);

// One record of the function history: an entry record (0xF0000000 | FunctionId) or an exit
// record ((value << 16) + FunctionId), of which only the value's low 16 bits survive.
inline constexpr uint32_t kEntryMark = 0xF0000000u;
struct HistoryRecord {
  bool entry;
  uint16_t function;
  uint16_t value;  // exit records only
};
HistoryRecord DecodeRecord(uint32_t record);

// What an exit value means for its function: the reason code it carries for an entry point, the
// CPI-C return code for a verb ("0x9202 CCI_RC_ALLOC_RETRY (0x20009202)", "2
// CM_ALLOCATE_FAILURE_RETRY").
std::string DescribeExitValue(uint16_t function, uint16_t value);
// One record on its own: "entry cciLu62AllocConv (0x2019)", "exit cmallc (0x20be): 2 CM_...".
std::string DescribeRecord(uint32_t record);

// The records of a history ring in the order they were written, oldest first: the ring is read
// from `next_index` (the index of the next record to write) round to the one before it, and
// entries never written (0) are left out. At most the last `tail` records are kept.
std::vector<uint32_t> RingInOrder(const uint32_t* ring, std::size_t size, int32_t next_index,
                                  std::size_t tail);

// The records as a call tree, one line each, indented by nesting: an entry whose exit follows
// at once shares its line ("cmallc -> 2 CM_ALLOCATE_FAILURE_RETRY"); otherwise the entry opens
// a level ("cciLu62AllocConv") and its exit closes it ("cciLu62AllocConv -> ...").
std::vector<std::string> CallTree(const std::vector<uint32_t>& records);

}  // namespace zeptool

#endif  // ZEP_TOOLS_TOOL_NAMES_H
