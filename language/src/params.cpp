// Parameter element helpers.
#include "params.h"

#include <cstring>

#include "kelobj/utf8.h"
#include "registry.h"

// Wraps a request's parameters element so that handlers can read and write its children by name.
// The readers go through child, and a missing child leaves the caller's output as it was. The free
// functions after the class build on these readers and on the shared language ID routines.
std::string Utf8Of(KelString const& text) { return KelUtf8(text); }

bool Params::has(const char* name) { return child(name) != nullptr; }

KelDOMElement Params::child(const char* name) {
  // A null parameters element acts like one without children, so the readers need no check of
  // their own.
  if (element_ == nullptr) return KelDOMElement();
  return element_.get(KelString(name));
}

bool Params::text(const char* name, std::string* out) {
  KelDOMElement c = child(name);
  if (c == nullptr) return false;
  *out = Utf8Of(c.getString());
  return true;
}

bool ReadBinary(KelDOMElement element, std::string* out) {
  KelBinary binary(element);
  out->clear();
  if (binary == nullptr) return true;
  int length = binary.length();
  if (length < 0) return false;
  if (length == 0) return true;
  out->resize(static_cast<size_t>(length));
  binary.close();  // read from the first byte
  int got = binary.read(reinterpret_cast<signed char*>(out->data()), 0, length);
  // The result keeps only what was really read: 60 bytes of a stated 100 give 60, and a failed
  // read gives an empty text with the answer still true.
  out->resize(got > 0 ? static_cast<size_t>(got) : 0);
  return true;
}

bool Params::bytes(const char* name, std::string* out) {
  KelDOMElement c = child(name);
  if (c == nullptr) return false;
  return ReadBinary(c, out);
}

bool Params::integer(const char* name, long* out) {
  KelDOMElement c = child(name);
  if (c == nullptr) return false;
  *out = c.getLong();
  return true;
}

int Params::writeBinary(const char* name, const void* data, uint64_t count) {
  KelBinary binary(KelGetObject(0x40001, 0));
  if (binary == nullptr) return GLS_ERR_NO_MEMORY;
  binary.setNodeName(KelString(name));
  // With a count of 0 nothing is read from data, and the child is written as an empty binary.
  if (count > 0) {
    binary.write(reinterpret_cast<signed char*>(const_cast<void*>(data)), 0,
                 static_cast<int>(count));
  }
  binary.close();
  element_.set(static_cast<KelDOMElement const&>(binary));
  return GLS_OK;
}

void Params::writeText(const char* name, const std::string& text) {
  element_.set(KelString(name), KelString(text.c_str()));
}

void Params::writeLong(const char* name, long value) { element_.set(KelString(name), value); }

void Params::writeBool(const char* name, bool value) {
  element_.setBool(KelString(name), value ? 1UL : 0UL);
}

void Params::writeIndexed(const char* name, const std::string& text, int index) {
  element_.set(KelString(name), KelString(text.c_str()), index);
}

// The limit of 255 fits the registry's 256-byte name field, so an accepted name is not cut there.
int ReadModuleName(Params& params, std::string* module) {
  if (!params.text("GLSMGR:ModuleName", module)) return GLS_ERR_MISSING_PARAMETER;
  if (module->empty() || module->size() > 255) return GLS_ERR_BAD_MODULE_NAME;
  return GLS_OK;
}

int ParseLangIDText(const std::string& text, LanguageID* out) {
  return TVBparseLangIDText(text.data(), text.size(), out) ? GLS_OK : GLS_ERR_BAD_LANGUAGE_ID;
}

// The separator is "-" whatever was parsed: "de_AT" comes back as "de-AT".
std::string LangIDText(const LanguageID& id) {
  std::string text(id.language);
  if (id.country[0] != '\0') text += std::string("-") + id.country;
  return text;
}
