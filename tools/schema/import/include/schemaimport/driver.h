// The schema import driver: connects a directory-client context to a server
// of the source tree (by tree name, IP address or QTX address), checks the
// preconditions and the source's version, then merges the attribute and
// the class definitions. Prints through the access layer's output.
//
// Thread-safety: the schema tool's single worker.
#pragma once
#include <cstddef>
#include <cstdint>

inline constexpr int kImportNotRootMaster = -704;
inline constexpr int kImportSourceTooOld = -345;
inline constexpr unsigned int kImportLowestSourceVersion = 463;
inline constexpr int kImportTreeNameUnits = 32;

// 0 when `context` is connected to a server of the source named by `text`
// (UTF-8; rewritten in place when a QTX text is split); else a status
// (-702 after an invalid IP or QTX address).
int ConnectAction(int32_t context, char* text);
// The whole import. `target` (UTF-8, `size` bytes of room) may be rewritten
// in place: "LocalTreeUnitTest" stands for the local tree.
int PerformMergeSchema(int32_t context, char* target, size_t size);
