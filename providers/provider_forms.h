// provider_forms.h: included by a CPI-C provider library of ours after it has declared its calls.
// The module calls them through its own procedure types: a mismatch in arguments or calling
// convention would corrupt its stack on 32-bit Windows, so the compiler compares them here. A
// variant built without WinCPICStartup or cmsend defines PROVIDER_FORMS_NO_STARTUP or
// PROVIDER_FORMS_NO_SEND first.
#ifndef ZEP_PROVIDER_FORMS_H
#define ZEP_PROVIDER_FORMS_H

#include <type_traits>

#include "zepcc62a.h"

#if !defined(PROVIDER_FORMS_NO_STARTUP)
static_assert(std::is_same_v<decltype(&WinCPICStartup), cciStartUpProcType>);
#endif
static_assert(std::is_same_v<decltype(&cminit), cciCmInitProcType>);
static_assert(std::is_same_v<decltype(&cmallc), cciCmAllcProcType>);
static_assert(std::is_same_v<decltype(&cmepln), cciCmEplnProcType>);
static_assert(std::is_same_v<decltype(&cmsltp), cciCmSltpProcType>);
static_assert(std::is_same_v<decltype(&cmaccp), cciCmAccpProcType>);
static_assert(std::is_same_v<decltype(&cmwait), cciCmWaitProcType>);
static_assert(std::is_same_v<decltype(&cmsdt), cciCmSdtProcType>);
static_assert(std::is_same_v<decltype(&cmdeal), cciCmDealProcType>);
static_assert(std::is_same_v<decltype(&cmrcv), cciCmRcvProcType>);
#if !defined(PROVIDER_FORMS_NO_SEND)
static_assert(std::is_same_v<decltype(&cmsend), cciCmSendProcType>);
#endif
static_assert(std::is_same_v<decltype(&cmflus), cciCmFlusProcType>);
static_assert(std::is_same_v<decltype(&cmstpn), cciCmSetTextProcType>);
static_assert(std::is_same_v<decltype(&cmspln), cciCmSetTextProcType>);
static_assert(std::is_same_v<decltype(&cmsmn), cciCmSetTextProcType>);
static_assert(std::is_same_v<decltype(&xcscsp), cciCmSetTextProcType>);
static_assert(std::is_same_v<decltype(&xcscst), cciCmScstProcType>);
static_assert(std::is_same_v<decltype(&xcscsu), cciCmSetTextProcType>);

#endif  // ZEP_PROVIDER_FORMS_H
