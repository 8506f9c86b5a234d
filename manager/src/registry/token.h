// The database write token: a named token that at most one tool holds at a
// time. It has its own lock (DBWriteDataMutex), never held together with the
// registry lock. Thread-safe.
#pragma once

#include <cstdint>
#include <string>

// A holder of the token, or a request for it. The number and the pointer are
// kept and handed on like the name; the manager passes 0 and none.
struct DBWriteDataType {
  std::string name;  // empty: no holder
  int32_t number = 0;
  void* pointer = nullptr;
};

// Takes the token for the request, or (0xEB4ED011) replaces the request's
// fields by the current holder's.
uint32_t acquireDBWriteMutex(DBWriteDataType& request);
// Gives the token back when the request's name is the holder's whole name
// (ASCII case ignored); 0xEB4ED012 otherwise.
uint32_t releaseDBWriteMutex(const DBWriteDataType& request);

// Lifetime of the token and its lock (called by ToolsMgrInit/ToolsMgrClean).
bool TokenInit();
void TokenClean();
