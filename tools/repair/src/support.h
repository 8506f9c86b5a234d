// Small functions the repair engines share: entry presence, the write-lock
// test, stream sizes and the orphaned-stream pass, the schema IDs found by
// nickname, and the narrowing of a schema name for messages.
//
// Thread-safety: the repair worker only; the schema IDs are kept for the
// life of the tool.
#pragma once

#include <cstdint>

#include "agentaccess/namebase.h"

namespace mendkit {

inline constexpr uint32_t kSpecialEntry = 0xFF000001u;
inline constexpr int32_t kErrNoWriteLock = -770;
inline constexpr unsigned kKeywordUnits = 258;
// The internal error of a schema ID that cannot be found.
inline constexpr int kNoSchemaID = 13;

// Schema IDs by nickname, 0xFFFFFFFF until found.
extern uint32_t ObitAttrID;
extern uint32_t BackAttrID;
extern uint32_t YCPServerClassID;
extern uint32_t UnknownClassID;

// 0 when the entry exists, is present and lies outside the schema
// partition (or is the special entry), else 1.
int LookUpObject(uint32_t id);
// 0 under the exclusive lock, else -770.
int CheckActiveTransaction();
// The size of a value's stream file; nothing to do for a temporary set
// copied without its streams.
int AddReconcileStream(NBValueH& value, unsigned long long* size);
// The store's orphaned-stream pass, reported on the progress channel.
int EndReconcileStream();
// Fill the Obituary and Back Link attribute IDs: 13 when either is missing
// (unknown ones stay 0xFFFFFFFF). Then the server and Unknown class IDs.
int GetNickIDObit();
int GetNickIDUnknown();
// The low byte of each unit, then a zero byte; `target` holds limit + 1
// bytes. -649 when the source has more than `limit` units.
int UnicodeToKeyword(const uint16_t* source, unsigned limit, char* target);

}  // namespace mendkit
