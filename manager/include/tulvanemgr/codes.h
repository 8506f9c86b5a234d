// Result codes that the toolbox manager answers in "TVX:ErrorCode" (as a
// signed 32-bit decimal number). 0 is success. Codes from 0xEB4ED000 to
// 0xEB4ED04F are shared by the whole toolbox; 0xEB4ED050 to 0xEB4ED0FF are
// the manager's own. Plain constants; usable from any thread.
#pragma once

#include <stdint.h>

namespace tvmgr {
inline constexpr uint32_t kOk = 0;
inline constexpr uint32_t kNoMemory = 0xEB4ED001;         // memory or an object cannot be had
inline constexpr uint32_t kNoObject = 0xEB4ED002;         // event or element cannot be made
inline constexpr uint32_t kBadParameter = 0xEB4ED006;     // required parameter missing/unusable
inline constexpr uint32_t kNoSession = 0xEB4ED007;        // connection has no HTTP session
inline constexpr uint32_t kBadAnswer = 0xEB4ED008;        // language manager reply unusable
inline constexpr uint32_t kBadDocument = 0xEB4ED009;      // missing element or text, bad value
inline constexpr uint32_t kNoSuchTool = 0xEB4ED00A;
inline constexpr uint32_t kNoSuchEvent = 0xEB4ED00B;
inline constexpr uint32_t kNoToolName = 0xEB4ED00C;       // no name, or no loaded plug-in of it
inline constexpr uint32_t kLoadFailed = 0xEB4ED00D;       // module cannot be loaded, bad name
inline constexpr uint32_t kNoInit = 0xEB4ED00E;           // no Init function of the expected name
inline constexpr uint32_t kVersionRefused = 0xEB4ED00F;
inline constexpr uint32_t kInitFailed = 0xEB4ED010;
inline constexpr uint32_t kTokenHeld = 0xEB4ED011;        // database write token held by another
inline constexpr uint32_t kTokenNotHeld = 0xEB4ED012;
inline constexpr uint32_t kBufferTooSmall = 0xEB4ED014;
inline constexpr uint32_t kNoConnection = 0xEB4ED015;
inline constexpr uint32_t kNoUser = 0xEB4ED018;           // connection has no authenticated user
inline constexpr uint32_t kSharedFirst = 0xEB4ED000;
inline constexpr uint32_t kSharedLast = 0xEB4ED04F;
inline constexpr uint32_t kOwnFirst = 0xEB4ED050;
inline constexpr uint32_t kOwnLast = 0xEB4ED0FF;
}  // namespace tvmgr
