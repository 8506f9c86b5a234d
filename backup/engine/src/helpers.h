// Small helpers of the engine: time texts, the set-ID format, questions to
// the caller, UTF-16 reduction.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>

namespace vault {

// Local time as "%d-%d-%d'T%d:%d:%d".
void VLTgetTimeString(char* out, size_t size, time_t seconds);
void VLTcalcTimeDelta(int64_t start, int64_t end, int* hours, int* minutes, int* seconds);
// Set-ID format: "%X" up to 32 bits, else high half "%X" then low half "%X".
void printUint64toString(char* out, size_t size, uint64_t value);
// Sends a VLTQuestion (answer emptied first); the answer is in answer after.
// Returns the callback's result: non-zero when a text question got no answer
// at all (see VLTStatusCallback), which the caller ends its job with.
int askQuestion(uint32_t kind, const char* text, uint32_t textLength, char* answer,
                uint32_t answerSize);
// Low byte of each UTF-16 unit, bounded by size.
void VLTunicodeToLocal(char* out, size_t size, const uint16_t* text);
// The part of path after its last "/" or backslash (the whole path when it
// has neither); points into path. The engine itself does not use it.
const char* getFileName(const char* path);
int64_t NowSeconds();
// snprintf that reports whether the whole text fitted.
bool Format(char* out, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

}  // namespace vault
