// zepdiag: decodes what the LU 6.2 module returns and records, for an operator reading a report:
// reason codes with what they mean and what to do, CPI-C return codes, FunctionIds, records of a
// thread's function history, a whole history ring as a call tree, and the failure-capture files
// of the host's common services (ZEPXCS2_CAPTURE_DIR).
//
//   zepdiag 0x20009204          a reason code
//   zepdiag 6                   a CPI-C return code
//   zepdiag 0x92022019          a history record
//   zepdiag -H f0002019 ...     records in the order written, as a call tree
//   zepdiag -f FILE             a failure-capture file
//
// Exit code 0 when everything given was decoded, 1 when something has no name or a file cannot
// be read, 2 for a wrong command line.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "command_line.h"
#include "output.h"
#include "tool_names.h"
#include "tool_seam.h"
#include "zepcc62a_names.h"

namespace {

using namespace zeptool;

constexpr char kTool[] = "zepdiag";
constexpr char kCaptureTitle[] = "ZEPXCS2 failure capture";
constexpr uint16_t kFunctionIdBase = 0x2000;
// A capture file of the common services is a few kilobytes: its dump is cut short and its
// history holds CCI_FUNC_HISTORY_SIZE records. A line or a file far longer is none of theirs,
// and is not read on (a device such as /dev/zero would otherwise be read for ever).
constexpr std::size_t kMaxCaptureLine = 4096;
constexpr std::size_t kMaxCaptureBytes = std::size_t{1} << 20;
// The system error numbers a report can carry are small; larger values are not shown as one.
constexpr int64_t kMaxErrno = 4095;

// A number as an operator pastes it: 0x..., hex digits or five digits and more are hex (reason
// codes and records are written so); shorter ones are decimal and may be negative (CPI-C codes).
bool ParseValue(const std::string& text, int64_t* value) {
  std::string digits = text;
  int base = 10;
  bool negative = false;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits = digits.substr(2);
    base = 16;
  } else if (!digits.empty() && digits[0] == '-') {
    digits = digits.substr(1);
    negative = true;
  } else if (digits.find_first_of("abcdefABCDEF") != std::string::npos || digits.size() >= 5) {
    // Reason codes and records are always written in hex, CPI-C codes in decimal.
    base = 16;
  }
  if (digits.empty() || digits.size() > 10) return false;
  uint64_t parsed = 0;
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), parsed, base);
  if (error != std::errc() || end != digits.data() + digits.size() || parsed > 0xFFFFFFFFull) {
    return false;
  }
  *value = negative ? -static_cast<int64_t>(parsed) : static_cast<int64_t>(parsed);
  return !negative || parsed <= 0x80000000ull;
}

// Text from a file as it may be shown at a terminal: a byte that is not printable ASCII, which
// could be a terminal's control sequence, as \xNN.
std::string Printable(const std::string& text) {
  std::string shown;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F) {
      shown += c;
    } else {
      char escaped[8];
      (void)std::snprintf(escaped, sizeof escaped, "\\x%02x", u);  // always 4 characters
      shown += escaped;
    }
  }
  return shown;
}

void PrintReason(const cciReasonInfo& reason) {
  std::printf("%s %s\n  meaning: %s\n  action: %s\n", Hex(reason.Code, 8).c_str(), reason.Name,
              reason.Meaning, reason.Action);
}

bool PrintCpic(int64_t value) {
  const cciCpicRcInfo* code = cciCpicRcLookup(static_cast<int32_t>(value));
  if (code == nullptr) {
    std::printf(
        "CPI-C %lld: no CPI-C return code the module names; classified as"
        " CCI_RC_COMMS_ERROR\n",
        static_cast<long long>(value));
    return false;
  }
  std::printf("CPI-C %lld %s\n  meaning: %s\n", static_cast<long long>(value), code->Name,
              code->Meaning);
  if (value != CM_OK && value != CM_PRODUCT_SPECIFIC_ERROR) {
    // The class, not always the final reason: a call keeps only the classes it knows.
    if (code->SendingClass == code->ReceivingClass) {
      std::printf(
          "  reason code class: %s (%s), sending or receiving (the report gives the reason)\n",
          ReasonName(code->SendingClass), Hex(code->SendingClass, 8).c_str());
    } else {
      std::printf(
          "  reason code class: %s (%s) when sending, %s (%s) when receiving (the report gives the"
          " reason)\n",
          ReasonName(code->SendingClass), Hex(code->SendingClass, 8).c_str(),
          ReasonName(code->ReceivingClass), Hex(code->ReceivingClass, 8).c_str());
    }
  }
  return true;
}

// A report whose number1 is CM_PRODUCT_SPECIFIC_ERROR carries the system's error number as
// number2, which an operator may paste as well.
void PrintErrno(int64_t value) {
  std::printf("errno %lld: %s (as number2 of an error report whose number1 is %d, %s)\n",
              static_cast<long long>(value), seam::ErrorText(static_cast<int>(value)).c_str(),
              CM_PRODUCT_SPECIFIC_ERROR, CpicRcName(CM_PRODUCT_SPECIFIC_ERROR));
}

bool PrintRecord(uint32_t record) {
  cciHistoryRecordInfo decoded;
  const bool known = cciHistoryDecode(record, &decoded) != 0;
  std::printf("%s %s\n", Hex(record, 8).c_str(), DescribeRecord(record).c_str());
  return known;
}

// A value given without saying what it is: whatever has that value.
bool PrintAny(int64_t value) {
  if (value < 0) return PrintCpic(value);
  const auto unsigned_value = static_cast<uint32_t>(value);
  if (value == 0) {
    std::printf("0 CCI_RC_OK (a reason code) or CM_OK (a CPI-C return code): success\n");
    return true;
  }
  if (const cciReasonInfo* reason = cciReasonLookup(unsigned_value)) {
    PrintReason(*reason);
    return true;
  }
  if (unsigned_value > 0xFFFFu) {
    if (cciFunctionLookup(static_cast<uint16_t>(unsigned_value & 0xFFFFu)) != nullptr) {
      return PrintRecord(unsigned_value);
    }
    std::printf("%s: no reason code or history record has this value\n",
                Hex(unsigned_value, 8).c_str());
    return false;
  }
  if (const cciFunctionInfo* function = cciFunctionLookup(static_cast<uint16_t>(unsigned_value))) {
    std::printf("%s FunctionId of %s (%s)\n", Hex(unsigned_value, 4).c_str(), function->Name,
                function->IsVerb ? "a CPI-C verb call" : "an entry point");
    return true;
  }
  // A small number is a CPI-C return code or, in a report, a system error number: both are said.
  const bool cpic = PrintCpic(value);
  if (value <= kMaxErrno) PrintErrno(value);
  return cpic;
}

void PrintTree(const std::vector<uint32_t>& records, const char* indent) {
  for (const std::string& line : CallTree(records)) std::printf("%s%s\n", indent, line.c_str());
}

// A failure-capture file, read into its "key: value" lines, its dump and its records.
struct Capture {
  std::map<std::string, std::string> fields;
  std::vector<std::string> dump;  // the hex-dump lines as written
  std::vector<uint32_t> stack;
  std::vector<uint32_t> history;
};

bool ReadWords(const std::string& text, std::vector<uint32_t>* words) {
  std::istringstream in(text);
  for (std::string word; in >> word;) {
    int64_t value = 0;
    if (!ParseValue("0x" + word, &value)) return false;
    words->push_back(static_cast<uint32_t>(value));
  }
  return true;
}

// The lines of a capture file, each and all of them within the bounds above.
class CaptureLines {
 public:
  CaptureLines(std::istream& in, const std::string& path) : in_(in), path_(path) {}

  // The next line without its end; false at the end of the file, or with *error when the line
  // or the file is longer than a capture's can be, or the file cannot be read.
  bool Next(std::string* line, std::string* error) {
    line->clear();
    ++number_;
    std::streambuf* buffer = in_.rdbuf();
    for (;;) {
      const int c = buffer->sbumpc();
      if (c == std::char_traits<char>::eof()) return !line->empty();
      if (++read_ > kMaxCaptureBytes) {
        *error = path_ + " is longer than " + std::to_string(kMaxCaptureBytes) +
                 " bytes, which no failure capture is; not read on";
        return false;
      }
      if (c == '\n') return true;
      if (line->size() == kMaxCaptureLine) {
        *error = path_ + ": line " + std::to_string(number_) + " is longer than " +
                 std::to_string(kMaxCaptureLine) + " bytes, which no line of a failure capture is";
        return false;
      }
      line->push_back(static_cast<char>(c));
    }
  }

 private:
  std::istream& in_;
  const std::string& path_;
  std::size_t read_ = 0;
  std::size_t number_ = 0;
};

bool ReadCapture(const std::string& path, Capture* capture, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot open " + path;
    return false;
  }
  CaptureLines lines(in, path);
  std::string line;
  error->clear();
  if (!lines.Next(&line, error) || line != kCaptureTitle) {
    if (error->empty()) {
      *error =
          path + " is no failure-capture file (it does not start with \"" + kCaptureTitle + "\")";
    }
    return false;
  }
  bool in_history = false;
  while (lines.Next(&line, error)) {
    if (in_history) {
      if (!ReadWords(line, &capture->history)) {
        *error = path + ": a history line is not hex records: " + Printable(line);
        return false;
      }
      continue;
    }
    if (line.rfind("  ", 0) == 0) {
      capture->dump.push_back(line);
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, colon);
    const std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : "";
    if (key == "history") {
      in_history = true;
    } else if (key == "stack") {
      if (!ReadWords(value, &capture->stack)) {
        *error = path + ": the stack line is not hex records";
        return false;
      }
    } else {
      capture->fields[key] = value;
    }
  }
  return error->empty();
}

std::string Field(const Capture& capture, const char* key) {
  const auto found = capture.fields.find(key);
  if (found == capture.fields.end()) return "?";
  std::string value = Printable(found->second);
  // A quoted insert keeps the blanks that padded its field; they say nothing.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value.pop_back();
    while (value.size() > 1 && value.back() == ' ') value.pop_back();
    value += '"';
  }
  return value;
}

bool PrintCapture(const std::string& path, std::size_t tail) {
  Capture capture;
  std::string error;
  if (!ReadCapture(path, &capture, &error)) {
    std::fprintf(stderr, "%s: %s\n", kTool, error.c_str());
    return false;
  }
  std::printf("failure capture of %s, process %s, thread %s\n", Field(capture, "time").c_str(),
              Field(capture, "process").c_str(), Field(capture, "thread").c_str());
  int64_t function = 0;
  std::string function_name = "?";
  if (ParseValue(Field(capture, "function"), &function)) {
    const cciFunctionInfo* info =
        cciFunctionLookup(static_cast<uint16_t>(kFunctionIdBase + function));
    if (info != nullptr) function_name = info->Name;
  }
  std::printf("  component %s, function %s (%s), probe %s\n", Field(capture, "component").c_str(),
              Field(capture, "function").c_str(), function_name.c_str(),
              Field(capture, "probe").c_str());
  int64_t reason = 0;
  bool known = true;
  const cciReasonInfo* info = nullptr;
  if (ParseValue(Field(capture, "reason"), &reason)) {
    info = cciReasonLookup(static_cast<uint32_t>(reason));
  }
  if (info != nullptr) {
    std::printf("  reason %s %s\n    meaning: %s\n    action: %s\n", Hex(info->Code, 8).c_str(),
                info->Name, info->Meaning, info->Action);
  } else {
    std::printf("  reason %s (no name)\n", Field(capture, "reason").c_str());
    known = false;
  }
  // After CM_PRODUCT_SPECIFIC_ERROR the second number is the system's error number.
  std::string number2 = Field(capture, "number2");
  int64_t number1 = 0;
  int64_t error_number = 0;
  if (ParseValue(Field(capture, "number1"), &number1) && number1 == CM_PRODUCT_SPECIFIC_ERROR &&
      ParseValue(number2, &error_number) && error_number <= kMaxErrno) {
    number2 += " (errno: " + seam::ErrorText(static_cast<int>(error_number)) + ")";
  }
  std::printf("  inserts %s: number1 %s, number2 %s, text1 %s, text2 %s, text3 %s\n",
              Field(capture, "inserts").c_str(), Field(capture, "number1").c_str(), number2.c_str(),
              Field(capture, "text1").c_str(), Field(capture, "text2").c_str(),
              Field(capture, "text3").c_str());
  std::printf("  dump %s\n", Field(capture, "dump").c_str());
  for (const std::string& line : capture.dump) std::printf("  %s\n", Printable(line).c_str());
  std::printf("  function stack, outermost first (depth %s):",
              Field(capture, "stack depth").c_str());
  for (uint32_t record : capture.stack) {
    cciHistoryRecordInfo frame;
    const bool named = cciHistoryDecode(record, &frame) != 0;
    std::printf(" %s", named ? frame.Function->Name : Hex(record, 8).c_str());
  }
  std::printf("\n");
  int64_t index = 0;
  ParseValue(Field(capture, "history index"), &index);
  const std::vector<uint32_t> records = RingInOrder(capture.history.data(), capture.history.size(),
                                                    static_cast<int32_t>(index), tail);
  std::printf("  function history, oldest first (%zu record(s)):\n", records.size());
  PrintTree(records, "    ");
  return known;
}

void PrintAll() {
  std::size_t count = 0;
  std::printf("reason codes:\n");
  const cciReasonInfo* reasons = cciReasonTable(&count);
  for (std::size_t i = 0; i < count; ++i) {
    std::printf("  %s %s: %s\n", Hex(reasons[i].Code, 8).c_str(), reasons[i].Name,
                reasons[i].Meaning);
  }
  std::printf("CPI-C return codes:\n");
  const cciCpicRcInfo* codes = cciCpicRcTable(&count);
  for (std::size_t i = 0; i < count; ++i) {
    std::printf("  %d %s: %s\n", codes[i].Code, codes[i].Name, codes[i].Meaning);
  }
  std::printf("FunctionIds:\n");
  const cciFunctionInfo* functions = cciFunctionTable(&count);
  for (std::size_t i = 0; i < count; ++i) {
    if (functions[i].ExitValue == CCI_EXIT_NONE) continue;  // no frame, no FunctionId
    std::printf("  %s %s\n", Hex(functions[i].FunctionId, 4).c_str(), functions[i].Name);
  }
}

// The tool itself; main runs it so that no exception ends the process.
int Run(int argc, char** argv) {
  std::vector<std::string> values, cpic, records, history, files;
  int32_t index = -1;
  std::size_t tail = CCI_FUNC_HISTORY_SIZE;
  bool all = false;
  CLI::App app(
      "Decodes what the LU 6.2 module returns and records: reason codes, CPI-C return"
      " codes, FunctionIds, history records, a history ring, failure-capture files.",
      kTool);
  app.get_formatter()->column_width(30);
  app.add_option("value", values,
                 "reason codes, history records, FunctionIds or CPI-C return codes, each decoded"
                 " as whatever has that value (0x..., a hex digit or five digits and more: hex;"
                 " otherwise decimal)")
      ->type_name("VALUE");
  app.add_option("-c,--cpic", cpic, "decode as CPI-C return codes")->type_name("CODE");
  app.add_option("-r,--record", records, "decode as records of a function history")
      ->type_name("RECORD");
  app.add_option("-H,--history", history,
                 "records of a function history, in the order they were written, as a call tree")
      ->type_name("RECORD");
  app.add_option("-i,--index", index,
                 "with -H: the records are the whole ring as stored, and this is the index of the"
                 " next one to be written")
      ->type_name("N")
      ->check(CLI::Range(0, CCI_FUNC_HISTORY_SIZE - 1));
  app.add_option("-f,--file", files,
                 "a failure-capture file (written where ZEPXCS2_CAPTURE_DIR says): the probe, its"
                 " reason, inserts and dump, the thread's stack, and its history as a call tree")
      ->type_name("PATH");
  app.add_option("-n,--tail", tail, "with -f or -H: only the last N records of the history")
      ->type_name("N")
      ->check(CLI::Range(std::size_t{1}, std::size_t{CCI_FUNC_HISTORY_SIZE}));
  app.add_flag("-a,--all", all, "every name: reason codes, CPI-C return codes, FunctionIds");
  AddVersion(app, kTool);
  if (const int code = ParseCommandLine(app, argc, argv); code >= 0) return code;
  if (values.empty() && cpic.empty() && records.empty() && history.empty() && files.empty() &&
      !all) {
    std::fprintf(stderr, "%s: nothing to decode\nRun with --help for more information.\n", kTool);
    return kExitUsage;
  }
  const auto parse = [](const std::string& text, int64_t* value) {
    if (ParseValue(text, value)) return true;
    std::fprintf(stderr, "%s: \"%s\" is not a number\n", kTool, text.c_str());
    return false;
  };
  // Records are hex whatever digits they have.
  const auto parse_record = [&parse](const std::string& text, int64_t* value) {
    return parse(text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0 ? text : "0x" + text, value);
  };
  bool decoded = true;
  int64_t value = 0;
  for (const std::string& text : values)
    decoded = parse(text, &value) && PrintAny(value) && decoded;
  for (const std::string& text : cpic) decoded = parse(text, &value) && PrintCpic(value) && decoded;
  for (const std::string& text : records) {
    decoded = parse_record(text, &value) && PrintRecord(static_cast<uint32_t>(value)) && decoded;
  }
  if (!history.empty()) {
    std::vector<uint32_t> ring;
    for (const std::string& text : history) {
      if (!parse_record(text, &value)) return kExitFailed;
      ring.push_back(static_cast<uint32_t>(value));
    }
    const std::vector<uint32_t> ordered = index >= 0
                                              ? RingInOrder(ring.data(), ring.size(), index, tail)
                                              : RingInOrder(ring.data(), ring.size(), 0, tail);
    PrintTree(ordered, "");
  }
  for (const std::string& path : files) decoded = PrintCapture(path, tail) && decoded;
  if (all) PrintAll();
  if (!OutputWritten(kTool)) return kExitFailed;
  return decoded ? 0 : kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
  return zeptool::GuardedMain(kTool, Run, argc, argv);
}
