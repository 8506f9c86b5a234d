// kelxml::Parse: XML bytes in memory to a `Document`, over expat.
//
// Whole document or nothing: on any error `out` is left empty and the status
// says why; a partial tree is never returned.
//
// The input is refused when it
//  - is not well-formed XML 1.0 (truncated, mismatched tags, undefined entity,
//    duplicate attribute, text outside the root, ...);
//  - has an element or attribute name that is not namespace-well-formed
//    (empty prefix or local name, more than one colon, an element in the
//    "xmlns" prefix) or an instruction target with a colon;
//  - is not valid in its declared encoding (no declaration: UTF-8/UTF-16 by
//    its first bytes); invalid UTF-8 and NUL bytes are refused;
//  - holds any document type declaration (<!DOCTYPE ...>): there is no DTD
//    processing at all, so no entity declarations, no entity expansion and no
//    external entities;
//  - goes beyond one of the `ParseLimits`.
// Only the five predefined entities and character references are expanded.
//
// An element that carries the binary marker attribute (see writer.h) becomes
// a binary node: the marker is dropped, its base64 content decoded into
// `value`, `binary` set. A marker with another value than "base64", bad
// base64, or child elements, comments or instructions inside it are
// kBadBinary.
//
// Thread-safety: reentrant; each call uses its own expat parser (each thread
// keeps one between calls and resets it for the next document).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "kelxml/tree.h"

namespace kelxml {

// Nesting depth that the parser accepts and the writer writes by default.
inline constexpr std::size_t kDefaultMaxDepth = 256;
// Attributes of one element that the parser accepts by default.
inline constexpr std::size_t kDefaultMaxAttributes = 1024;

struct ParseLimits {
  std::size_t max_document_bytes = 32u << 20;   // input size
  std::size_t max_depth = kDefaultMaxDepth;     // the root is depth 1
  std::size_t max_attribute_bytes = 1u << 20;   // one attribute value, after decoding
  std::size_t max_nodes = 1000000;              // elements, texts, comments and instructions
  std::size_t max_attributes = kDefaultMaxAttributes;  // of one element, the binary marker not counted
};

// Where and why a parse failed, for logs and error replies.
struct ParseError {
  Status status = Status::kOk;
  unsigned long line = 0;     // 1-based; 0 when not known
  unsigned long column = 0;   // 0-based, in bytes
  std::string message;        // English text
};

Status Parse(std::string_view bytes, Document& out, const ParseLimits& limits = {},
             ParseError* error = nullptr) noexcept;

}  // namespace kelxml
