// tool_names.h: the tools' wording around the module's own name tables (zepcc62a_names.h):
// short names for messages, the value an exit record carries, and a thread's function history
// laid out as a call tree.
#ifndef ZEP_TOOLS_TOOL_NAMES_H
#define ZEP_TOOLS_TOOL_NAMES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zepcc62a_names.h"

namespace zeptool {

// "0x" and the value in at least `digits` hex digits: how codes and records are written.
std::string Hex(uint32_t value, int digits);

// Names for messages; "unknown" when the value has none.
const char* ReasonName(uint32_t reason);
const char* CpicRcName(int32_t rc);

// The FunctionId of the entry point or verb called `name` ("cmrcv"), 0 when there is none.
uint16_t FunctionIdOf(const char* name);

// What an exit record's value means for its function: the reason code it carries for an entry
// point ("0x9202 CCI_RC_ALLOC_RETRY (0x20009202)"), the CPI-C return code for a verb
// ("2 CM_ALLOCATE_FAILURE_RETRY").
std::string DescribeExitValue(const cciHistoryRecordInfo& record);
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
