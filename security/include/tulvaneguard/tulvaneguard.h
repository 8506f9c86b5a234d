// libtulvaneguard: the event security checker.
//
// The host loads the module by path after the toolbox manager and starts it
// with secureInit, which subscribes the checker to the object library's two
// check actions (before publication, before delivery) and answers the
// module's bridge dispatcher, or null when it could not be made. From then on
// every event that is not owned by one of the toolbox's own infrastructure
// modules is checked against the priority and task that the toolbox manager's
// registry gives its method, and a role task against the caller's rights. A
// refused event is terminated and its parameters carry "TVX:XError" with one
// of the codes below and its description in the caller's language.
// secureDestroy undoes the subscriptions and the class registration.
//
// Thread-safety: secureInit and secureDestroy run once each on the host's
// start and stop thread. The checks run on every publishing thread at once;
// they keep no state between events and take no lock.
#pragma once

#include <stdint.h>

#define TVGUARD_API __attribute__((visibility("default")))

extern "C" {
TVGUARD_API void* secureInit(void);
TVGUARD_API void secureDestroy(void);
}

// Refusal codes. The description of each is message 432 + (code - 0xEB4ED000)
// of the catalogue "common".
namespace tvguard {
inline constexpr int32_t kNoPriority = static_cast<int32_t>(0xEB4ED01A);
// No task answer; for a remote caller also a method that the registry does
// not know.
inline constexpr int32_t kNoTask = static_cast<int32_t>(0xEB4ED01B);
inline constexpr int32_t kOnlineWhileOffline = static_cast<int32_t>(0xEB4ED01C);
inline constexpr int32_t kInternalFromRemote = static_cast<int32_t>(0xEB4ED01D);
inline constexpr int32_t kAccessDenied = static_cast<int32_t>(0xEB4ED01E);
inline constexpr int32_t kInternalToRemote = static_cast<int32_t>(0xEB4ED01F);
inline constexpr int32_t kServerAdminOnline = static_cast<int32_t>(0xEB4ED023);
inline constexpr int32_t kRoleTaskWhileOffline = static_cast<int32_t>(0xEB4ED026);
inline constexpr int32_t kRoleCheckNoObject = static_cast<int32_t>(0xEB4ED027);
inline constexpr int32_t kNoServerDN = static_cast<int32_t>(0xEB4ED028);
inline constexpr int32_t kBadAccessReply = static_cast<int32_t>(0xEB4ED029);
inline constexpr int32_t kNoServerInfo = static_cast<int32_t>(0xEB4ED02A);

// The identity of the server administrator who logged in while the
// directory is offline.
inline constexpr uint64_t kServerAdminIdentity = 0x1000000;
}  // namespace tvguard
