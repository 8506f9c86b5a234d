// What the agent knows of the stored form of attribute values, by syntax:
// which syntaxes exist, which hold a single value by nature, which can
// name an entry, and whether a value is well formed for its syntax and
// within an attribute's bounds. Which entry IDs a value refers to is the
// store's (treestore/syntax.h ValueIds).
//
// The stored forms (little-endian 32-bit words; "text" is UTF-16 units
// ending with one 0 unit, no other 0 unit inside):
//   1 distinguished name   entry ID                                   4 bytes
//   2-5, 10 strings        text (5: digits and spaces; 4: printable)
//   6 case-ignore list     one or more texts, one after the other
//   7 boolean              0 or 1                                     4 bytes
//   8 integer, 22 counter, 24 time, 27 interval                       4 bytes
//   9 octet string, 0 unknown, 21 stream: any bytes
//   11 fax number          text, then any bytes
//   12 network address     type, length n, n bytes of address
//   13 octet list          count, then count x (length n, n bytes)
//   14 e-mail address      type, text
//   15 path                name space, volume entry ID, text
//   16 replica pointer     server entry ID, type word, replica number,
//                          remote root ID, referral (tree/referral.h
//                          layout, offsets from the referral's start),
//                          then at most 7 zero bytes (rounding, padding);
//                          or the first two words alone: a server taken
//                          out of the ring keeps its value in that form
//   17 object ACL          trustee entry ID, protected attribute ID, privileges   12 bytes
//   18 postal address      one to six texts, one after the other
//   19 time stamp          seconds, replica number (16), event (16)   8 bytes
//   20 class name          class definition ID                        4 bytes
//   23 back link           server entry ID, remote entry ID           8 bytes
//   25 typed name          level, interval, entry ID                  12 bytes
//   26 hold                entry ID, amount                           8 bytes
//
// Pure functions; thread-safe.
#pragma once
#include <cstddef>
#include <cstdint>

namespace treeagent {

inline constexpr uint32_t kHighestSyntax = 27;
// The error of a value that does not fit its syntax or bounds.
inline constexpr int kSyntaxViolation = -613;

bool SyntaxKnown(uint32_t syntax);
// A value of the syntax is the attribute's whole content (boolean, stream).
bool SyntaxSingleValued(uint32_t syntax);
// Values of the syntax are texts that can name an entry (the string syntaxes).
bool SyntaxCanName(uint32_t syntax);

// 0 when the value is well formed for its syntax and within the bounds:
// text length in units (strings), byte length (octet string) or the value
// itself (integer, counter, interval) must lie in [lower, upper]; an upper
// bound of 0 or 0xFFFFFFFF means no bounds. kSyntaxViolation otherwise;
// DS_ERR_BAD_ARGUMENT for an unknown syntax number or data missing.
int ValidateValue(uint32_t syntax, uint32_t upper, uint32_t lower, const uint8_t* data,
                  size_t size);

// The size of the referral at data[at..] (tree/referral.h layout, its
// addresses' 4-byte boundaries counted from `at`) when it lies within
// size, else 0.
size_t ReferralSize(const uint8_t* data, size_t size, size_t at);

}  // namespace treeagent
