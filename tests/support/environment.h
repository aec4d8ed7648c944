// environment.h: the process's environment as the module and the providers read it.
#ifndef ZEP_TESTS_SUPPORT_ENVIRONMENT_H
#define ZEP_TESTS_SUPPORT_ENVIRONMENT_H

namespace zeptest {

// Sets `name` to `value` in the environment of the C runtime that this program shares with the
// module and the providers; a null value removes it. On Windows an empty value removes it too,
// as that runtime holds no empty variable.
void SetEnvironment(const char* name, const char* value);

}  // namespace zeptest

#endif  // ZEP_TESTS_SUPPORT_ENVIRONMENT_H
