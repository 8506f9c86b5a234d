// Reading and writing the children of a request's parameters element.
//
// Texts are read as their characters in UTF-8 (so texts in any language
// survive) and written from UTF-8; binaries carry raw bytes. Every reader
// answers false for a child that is missing.
#pragma once

#include <cstdint>
#include <string>

#include "glossar/glossar.h"
#include "kel/kel.h"

std::string Utf8Of(KelString const& text);

class Params {
 public:
  explicit Params(KelDOMElement element) : element_(element) {}

  bool has(const char* name);
  KelDOMElement child(const char* name);
  bool text(const char* name, std::string* out);
  bool bytes(const char* name, std::string* out);
  bool integer(const char* name, long* out);

  // 0, or GLS_ERR_NO_MEMORY when the binary cannot be made.
  int writeBinary(const char* name, const void* data, uint64_t count);
  void writeText(const char* name, const std::string& text);
  void writeLong(const char* name, long value);
  void writeBool(const char* name, bool value);
  // The language ID text with the next index under `name`.
  void writeIndexed(const char* name, const std::string& text, int index);

 private:
  KelDOMElement element_;
};

// Bytes of a binary element, or false when it has a negative length.
bool ReadBinary(KelDOMElement element, std::string* out);

// "GLSMGR:ModuleName": present (else GLS_ERR_MISSING_PARAMETER) with a text of
// 1 to 255 bytes (else GLS_ERR_BAD_MODULE_NAME).
int ReadModuleName(Params& params, std::string* module);
// A language ID text: "ll" or "ll-CC" ("_" also separates), ASCII letters
// (else GLS_ERR_BAD_LANGUAGE_ID).
int ParseLangIDText(const std::string& text, LanguageID* out);
// The wire form: the language, or language "-" country.
std::string LangIDText(const LanguageID& id);
