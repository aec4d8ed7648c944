// The tools' wording around the module's name tables.
#include "tool_names.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace zeptool {

std::string Hex(uint32_t value, int digits) {
  char text[16];
  (void)std::snprintf(text, sizeof text, "0x%0*x", digits, value);  // at most 10 characters
  return text;
}

namespace {

std::string FunctionText(const cciHistoryRecordInfo& record) {
  return record.Function != nullptr ? record.Function->Name
                                    : "function " + Hex(record.FunctionId, 4);
}

cciHistoryRecordInfo Decode(uint32_t record) {
  cciHistoryRecordInfo info;
  cciHistoryDecode(record, &info);
  return info;
}

}  // namespace

const char* ReasonName(uint32_t reason) {
  const cciReasonInfo* info = cciReasonLookup(reason);
  return info != nullptr ? info->Name : "unknown";
}

const char* CpicRcName(int32_t rc) {
  const cciCpicRcInfo* info = cciCpicRcLookup(rc);
  return info != nullptr ? info->Name : "unknown";
}

uint16_t FunctionIdOf(const char* name) {
  std::size_t count = 0;
  const cciFunctionInfo* table = cciFunctionTable(&count);
  for (std::size_t i = 0; i < count; ++i) {
    if (table[i].ExitValue != CCI_EXIT_NONE && std::strcmp(table[i].Name, name) == 0) {
      return table[i].FunctionId;
    }
  }
  return 0;
}

std::string DescribeExitValue(const cciHistoryRecordInfo& record) {
  const bool reason = record.Function != nullptr && record.Function->ExitValue == CCI_EXIT_REASON;
  if (record.ExitValue == 0) return reason ? "0 CCI_RC_OK" : "0 CM_OK";
  if (record.Reason != nullptr) {
    return Hex(record.ExitValue, 4) + " " + record.Reason->Name + " (" +
           Hex(record.Reason->Code, 8) + ")";
  }
  if (reason) return Hex(record.ExitValue, 4);
  // A CPI-C code went in as 32 bits; a negative one kept only its low half.
  const auto rc = static_cast<int32_t>(static_cast<int16_t>(record.ExitValue));
  return std::to_string(rc) +
         (record.CpicRc != nullptr ? std::string(" ") + record.CpicRc->Name : std::string());
}

std::string DescribeRecord(uint32_t record) {
  const cciHistoryRecordInfo info = Decode(record);
  const std::string function = FunctionText(info) + " (" + Hex(info.FunctionId, 4) + ")";
  if (info.IsEntry) return "entry " + function;
  return "exit " + function + ": " + DescribeExitValue(info);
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
  if (records.size() > tail)
    records.erase(records.begin(), records.end() - static_cast<std::ptrdiff_t>(tail));
  return records;
}

std::vector<std::string> CallTree(const std::vector<uint32_t>& records) {
  std::vector<std::string> lines;
  std::size_t depth = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const cciHistoryRecordInfo record = Decode(records[i]);
    if (record.IsEntry) {
      const bool closes_next = i + 1 < records.size() && !Decode(records[i + 1]).IsEntry &&
                               Decode(records[i + 1]).FunctionId == record.FunctionId;
      if (closes_next) {
        const cciHistoryRecordInfo exit = Decode(records[++i]);
        lines.push_back(std::string(2 * depth, ' ') + FunctionText(record) + " -> " +
                        DescribeExitValue(exit));
      } else {
        lines.push_back(std::string(2 * depth, ' ') + FunctionText(record));
        ++depth;
      }
    } else {
      // An exit whose entry fell out of the ring stays at the outermost level.
      if (depth > 0) --depth;
      lines.push_back(std::string(2 * depth, ' ') + FunctionText(record) + " -> " +
                      DescribeExitValue(record));
    }
  }
  return lines;
}

}  // namespace zeptool
