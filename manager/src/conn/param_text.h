// Reading and writing the texts and bytes of a request's parameters element.
//
// Texts are taken from the object library as UTF-16, never through its
// one-byte form (which turns every character above 0x7F into '?', so two
// different names would read the same). The server's local code page is
// UTF-8. Stateless; safe on any thread for elements that the caller owns.
#pragma once

#include <cstddef>
#include <string>

#include "kelobj/library.h"

namespace tvconn {

// The child's text as UTF-16; false when the child is absent (an empty
// child gives true and an empty text).
bool ReadText16(KelDOMElement& params, const char* name, std::u16string& text);

// UTF-16 to the local code page; false for text that cannot be converted.
bool ToLocal(const std::u16string& text, std::string& local);
// The local code page to UTF-16; false for bytes that are not valid.
bool FromLocal(const std::string& local, std::u16string& text);

// The child's text in the local code page; false when absent or not
// convertible.
bool ReadLocalText(KelDOMElement& params, const char* name, std::string& text);

// Adds a binary child named `name` holding `size` bytes. False when no
// binary could be made.
bool WriteBinary(KelDOMElement& params, const char* name, const void* bytes, size_t size);

// The bytes of a binary (or text) child, at most `limit`; false when the
// child is absent or holds more than `limit` bytes (never cut).
bool ReadBinary(KelDOMElement& params, const char* name, size_t limit, std::string& bytes);

// Removes every child of that name (a secret must not travel back in the
// reply, which is this same element).
void RemoveChildren(KelDOMElement& params, const char* name);

// Overwrites a buffer that held a secret, in a way the compiler keeps.
void Wipe(std::string& secret);

}  // namespace tvconn
