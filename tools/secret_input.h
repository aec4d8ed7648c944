// secret_input.h: a secret (a password) read from standard input, never echoed, and wiped once
// used.
#ifndef ZEP_TOOLS_SECRET_INPUT_H
#define ZEP_TOOLS_SECRET_INPUT_H

#include <cstddef>

namespace zeptool {

// Reads one line from standard input into buffer (at most capacity bytes, no line end). At a
// terminal it shows `prompt` on standard error and does not echo what is typed. Input is taken in
// small blocks and never more than kSecretLineLimit bytes for one line: a longer line, or input
// without an end, is kTooLong. kNul: the line holds a NUL byte, which would end the secret early
// wherever it is used as text (kNulInSecret says so).
enum class SecretRead { kOk, kEmpty, kTooLong, kNul, kError };
inline constexpr std::size_t kSecretLineLimit = 1024;
inline constexpr char kNulInSecret[] =
    "the password contains a NUL byte, where the module would end it; type it without one";
SecretRead ReadSecretLine(const char* prompt, unsigned char* buffer, std::size_t capacity,
                          std::size_t* length);

// Overwrites memory that held a secret in a way the compiler keeps.
void Wipe(void* data, std::size_t length);

}  // namespace zeptool

#endif  // ZEP_TOOLS_SECRET_INPUT_H
