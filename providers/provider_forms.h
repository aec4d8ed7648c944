// provider_forms.h: included by a CPI-C provider library of ours after it has declared its calls.
// The module calls them through its own procedure types: a mismatch in arguments or calling
// convention would corrupt its stack on 32-bit Windows, so the compiler compares them here, for
// every row of the module's verb list. A variant built without one of the calls still declares it
// (without defining it), so that its form is checked all the same.
#ifndef ZEP_PROVIDER_FORMS_H
#define ZEP_PROVIDER_FORMS_H

#include <type_traits>

#include "zepcc62a.h"
#include "zepcc62a_names.h"

#define ZEP_PROVIDER_FORM(verb, variable, type, id, exit) \
  static_assert(std::is_same_v<decltype(&(verb)), type>, #verb " has the module's form");
ZEP_VERBS(ZEP_PROVIDER_FORM)
#undef ZEP_PROVIDER_FORM

#endif  // ZEP_PROVIDER_FORMS_H
