/* zepcmema.h: the operations of the communications-services library (ZEPCMEMA) that the module
 * uses: error reports, the communications trace and receive buffers. */
#ifndef ZEPCMEMA_H
#define ZEPCMEMA_H

#include <stdint.h>

#include "zepcc62a.h"

#if defined(_WIN32)
#if defined(ZEPCMEMA_BUILD)
#define CMEM_API __declspec(dllexport)
#else
#define CMEM_API __declspec(dllimport)
#endif
#else
#define CMEM_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Reports an error on behalf of convBlock and stores the inserts in *convBlock->ErrorInserts
 * (a null text is stored as empty, every text cut to 256 characters). */
CMEM_API void cciReportError(cciConvBlock* convBlock, uint32_t reason, int32_t number1,
                             int32_t number2, const char* text1, const char* text2,
                             const char* text3);
/* Communications trace of data sent (301) or received (300); nonzero ends the operation. */
CMEM_API uint32_t cciCommsTrace(cciCallEnv* callEnv, cciConvBlock* convBlock, uint32_t direction,
                                const void* data, int32_t length);
/* Gets a receive buffer of size bytes: 0 and *buffer set, or a reason code. */
CMEM_API uint32_t ccxAllocMem(cciCallEnv* callEnv, cciConvBlock* convBlock, uint32_t options,
                              uint32_t size, void** buffer);
CMEM_API uint32_t ccxFreeMem(cciCallEnv* callEnv, cciConvBlock* convBlock, void* buffer);

#ifdef __cplusplus
}
#endif

#endif /* ZEPCMEMA_H */
