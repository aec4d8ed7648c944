// A secret read from standard input.
#include "secret_input.h"

#include <cstdio>

#include "tool_seam.h"

namespace zeptool {
namespace {

// Standard input taken in blocks. What a block brought beyond the line asked for waits here for
// the next line (a password given twice), and each byte is wiped as it is taken.
class SecretInput {
 public:
  SecretInput() = default;
  SecretInput(const SecretInput&) = delete;
  SecretInput& operator=(const SecretInput&) = delete;
  ~SecretInput() { Wipe(block_, sizeof block_); }

  // The next byte (0 to 255), -1 at the end of the input, -2 on an error.
  int Next() {
    if (next_ == end_) {
      const long n = seam::ReadInput(block_, sizeof block_);
      if (n <= 0) return n == 0 ? -1 : -2;
      next_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const int byte = block_[next_];
    block_[next_++] = 0;
    return byte;
  }

 private:
  unsigned char block_[64] = {};
  std::size_t next_ = 0;
  std::size_t end_ = 0;
};

SecretInput& TheSecretInput() {
  static SecretInput input;
  return input;
}

}  // namespace

SecretRead ReadSecretLine(const char* prompt, unsigned char* buffer, std::size_t capacity,
                          std::size_t* length) {
  *length = 0;
  const bool terminal = seam::InputIsTerminal();
  bool too_long = false;
  bool nul = false;
  std::size_t taken = 0;
  int byte = 0;
  {
    // Echo goes off before the prompt shows, so nothing typed after it can be seen.
    seam::QuietInput quiet;
    if (terminal) {
      std::fputs(prompt, stderr);
      (void)std::fflush(stderr);  // a prompt that does not show has nowhere else to go
    }
    for (;;) {
      if (taken++ == kSecretLineLimit) {
        too_long = true;
        break;
      }
      byte = TheSecretInput().Next();
      if (byte < 0 || byte == '\n') break;
      if (byte == 0) nul = true;
      if (*length < capacity) {
        buffer[(*length)++] = static_cast<unsigned char>(byte);
      } else {
        too_long = true;
      }
    }
  }
  // What was typed was not echoed, not even its line end.
  if (terminal) std::fputc('\n', stderr);
  if (*length > 0 && buffer[*length - 1] == '\r') --*length;
  if (byte == -2) return SecretRead::kError;
  if (too_long) return SecretRead::kTooLong;
  if (nul) return SecretRead::kNul;
  return *length == 0 ? SecretRead::kEmpty : SecretRead::kOk;
}

void Wipe(void* data, std::size_t length) {
  volatile unsigned char* bytes = static_cast<volatile unsigned char*>(data);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = 0;
}

}  // namespace zeptool
