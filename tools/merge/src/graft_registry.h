// The graft's status record and its place in the tool's registry object
// (g_pRegistry): what a graft reports to a later reader of the registry.
// This platform's registry stores nothing, so the record is written and
// goes nowhere; the calls and their arguments are what is kept.
//
// Thread-safety: the worker of the one admitted operation only.
#pragma once

#include <cstdint>

namespace graftkit {

inline constexpr int kGraftTextBytes = 256;  // 255 bytes and the terminator

struct GraftStatusRecord {
  int32_t code;
  int32_t axdError;
  char name[kGraftTextBytes];
  char address[kGraftTextBytes];
  char context[kGraftTextBytes];
};

// The record, made on first use with every field zero.
GraftStatusRecord& GraftStatus();

// The key "GRAFTOR" made or opened, "code" 1 and "axdError" 0; -1 when the
// key cannot be made.
int RegisterStartGraft();
// The record under the same key: its numbers, "local" ("no" when remote,
// else "yes"), and when remote its name, context and address. 0 or -1.
int TIRegWriteToRegistry(int remote);

int TIRegSetCode(int32_t code);
int TIRegSetAXDError(int32_t error);
// At most 255 bytes copied and terminated; a null text leaves the field: -1.
int TIRegSetName(const char* text);
int TIRegSetAddress(const char* text);
int TIRegSetContext(const char* text);

}  // namespace graftkit
