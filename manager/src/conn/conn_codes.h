// Result codes that the connection manager and the access check answer with.
// Values are the toolbox's; the texts live in the catalogues "common" and
// "TulvaneMgr". Plain constants, no state.
#pragma once

#include <cstdint>

namespace tvconn {

constexpr uint32_t kOk = 0;
constexpr uint32_t kNoMemory = 0xEB4ED001;         // no memory for a buffer, list or value
constexpr uint32_t kNoLoginAnswer = 0xEB4ED002;    // getlogininfo gave no answer
constexpr uint32_t kBadParameter = 0xEB4ED006;     // a required parameter missing or unusable
constexpr uint32_t kNoSession = 0xEB4ED007;        // the connection has no HTTP session
constexpr uint32_t kTooSmall = 0xEB4ED014;         // a text does not fit its buffer
constexpr uint32_t kNoConnection = 0xEB4ED015;     // no connection number
constexpr uint32_t kNoUser = 0xEB4ED018;           // the session has no authenticated user
constexpr uint32_t kNoQueryEvent = 0xEB4ED019;     // the login query could not be made
constexpr uint32_t kAccessDenied = 0xEB4ED01E;     // the caller lacks the right (the checker's code)
constexpr uint32_t kBadContext = 0xEB4ED051;       // "Invalid Treelink context"
constexpr uint32_t kReadFailed = 0xEB4ED05F;       // "Treelink function TKCReadToBuffer failed"
constexpr uint32_t kBadTask = 0xEB4ED060;          // "Invalid task name"
constexpr uint32_t kBadUser = 0xEB4ED061;          // "Invalid user name"
constexpr uint32_t kNoSuchObject = 0xEB4ED062;     // "No such object"
constexpr uint32_t kNoSuchAttribute = 0xEB4ED063;  // "No such attribute"

// A directory, HTTP stack or language manager code carried as a result code.
inline uint32_t FromSigned(int code) { return static_cast<uint32_t>(code); }

}  // namespace tvconn
