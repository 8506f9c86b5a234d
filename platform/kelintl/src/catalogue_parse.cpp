// Catalogue documents are data from disk that anyone with write access to a
// resource directory can change, so the parser accepts exactly one shape
// and refuses everything else, including any DTD (no entity expansion, no
// external fetches).
#include <expat.h>

#include <cstring>

#include "catalogue.h"
#include "kelintl/kelintl.h"

namespace kelintl {
namespace {

constexpr size_t kMaxModuleName = 255;
constexpr size_t kMaxVersion = 31;

// State of one parse, passed to each expat callback as user data. Either out or version is set,
// and that choice selects between a full load and a version-only read.
struct ParseState {
  XML_Parser parser = nullptr;
  KICatalogue* out = nullptr;   // null when only the version is wanted
  std::string* version = nullptr;
  int depth = 0;
  bool sawRoot = false;
  bool inMessage = false;
  uint32_t messageId = 0;
  std::string text;
  int error = 0;
};

// Keeps the first error code, since expat may still deliver a callback after being stopped, such
// as the end of an empty element.
void fail(ParseState& st, int code) {
  if (st.error == 0) st.error = code;
  XML_StopParser(st.parser, XML_FALSE);
}

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Also applied to a non-empty country: "de" and "AT" pass, "deu" does not.
bool validLanguage(const char* s) {
  return std::strlen(s) == 2 && isAsciiLetter(s[0]) && isAsciiLetter(s[1]);
}

// Accepts 1 to 31 characters starting with a digit, so "2.0-beta" passes and "v2" is refused.
bool validVersion(const char* s) {
  size_t n = std::strlen(s);
  if (n == 0 || n > kMaxVersion || s[0] < '0' || s[0] > '9') return false;
  for (size_t i = 0; i < n; ++i) {
    char c = s[i];
    if (!((c >= '0' && c <= '9') || c == '.' || isAsciiLetter(c) || c == '-' || c == '_')) return false;
  }
  return true;
}

// Message numbers: plain decimal, 1 to 2^31-1, no sign, no blanks.
bool parseId(const char* s, uint32_t& id) {
  size_t n = std::strlen(s);
  // Ten digits stay below 10^10, so the 64-bit sum cannot overflow before the range check:
  // 2147483647 passes and 2147483648 is refused. Leading zeros are allowed, which makes "007" and
  // "7" the same number.
  if (n == 0 || n > 10) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
  }
  if (v == 0 || v > 0x7FFFFFFFu) return false;
  id = static_cast<uint32_t>(v);
  return true;
}

// The attribute strings belong to expat and last only for the callback, so whatever is kept is
// copied into std::string.
void startRoot(ParseState& st, const XML_Char** attrs) {
  const char* module = nullptr;
  const char* language = nullptr;
  const char* country = "";
  const char* version = nullptr;
  // Expat passes names and values in turn, ending with a null name.
  for (int i = 0; attrs[i]; i += 2) {
    const char* name = attrs[i];
    const char* value = attrs[i + 1];
    if (std::strcmp(name, "module") == 0) module = value;
    else if (std::strcmp(name, "language") == 0) language = value;
    else if (std::strcmp(name, "country") == 0) country = value;
    else if (std::strcmp(name, "version") == 0) version = value;
    else return fail(st, KI_ERR_BAD_CATALOGUE);
  }
  if (!module || !*module || std::strlen(module) > kMaxModuleName || !language ||
      !validLanguage(language) || (*country && !validLanguage(country)) || !version ||
      !validVersion(version)) {
    return fail(st, KI_ERR_BAD_CATALOGUE);
  }
  // This branch must return, because out is null in a version-only read.
  if (st.version) {
    *st.version = version;
    XML_StopParser(st.parser, XML_FALSE);  // all that was asked for
    return;
  }
  st.out->module = module;
  st.out->language = language;
  st.out->country = country;
  st.out->version = version;
}

void XMLCALL onStart(void* user, const XML_Char* name, const XML_Char** attrs) {
  auto& st = *static_cast<ParseState*>(user);
  // Counted before the checks: the root is depth 1 and a message depth 2, so an element nested
  // inside a message arrives at 3 and is refused.
  ++st.depth;
  if (st.depth == 1) {
    if (std::strcmp(name, "catalogue") != 0) return fail(st, KI_ERR_BAD_CATALOGUE);
    st.sawRoot = true;
    return startRoot(st, attrs);
  }
  if (st.depth != 2 || std::strcmp(name, "message") != 0) return fail(st, KI_ERR_BAD_CATALOGUE);
  const char* id = nullptr;
  for (int i = 0; attrs[i]; i += 2) {
    if (std::strcmp(attrs[i], "id") != 0 || id) return fail(st, KI_ERR_BAD_CATALOGUE);
    id = attrs[i + 1];
  }
  if (!id || !parseId(id, st.messageId)) return fail(st, KI_ERR_BAD_CATALOGUE);
  st.inMessage = true;
  st.text.clear();
}

void XMLCALL onEnd(void* user, const XML_Char*) {
  auto& st = *static_cast<ParseState*>(user);
  // The root's own end tag comes at depth 1 and skips this block, as does a version-only read.
  if (st.depth == 2 && st.inMessage && st.out) {
    st.inMessage = false;
    try {
      // emplace leaves an existing entry alone and returns false in second, which exposes a
      // repeated number. A message without text is stored as an empty string.
      if (!st.out->messages.emplace(st.messageId, std::move(st.text)).second) {
        return fail(st, KI_ERR_BAD_CATALOGUE);  // the same number twice
      }
    } catch (const std::bad_alloc&) {
      return fail(st, KI_ERR_NO_MEMORY);
    }
    // A moved-from string has unspecified contents, so it is replaced by a fresh one.
    st.text = std::string();
  }
  --st.depth;
}

void XMLCALL onText(void* user, const XML_Char* s, int len) {
  auto& st = *static_cast<ParseState*>(user);
  // Expat may split one text over several calls, for instance around line breaks or character
  // references, so the pieces are appended until onEnd stores them.
  if (st.inMessage) {
    try {
      st.text.append(s, static_cast<size_t>(len));
    } catch (const std::bad_alloc&) {
      fail(st, KI_ERR_NO_MEMORY);
    }
    return;
  }
  for (int i = 0; i < len; ++i) {
    if (s[i] != ' ' && s[i] != '\t' && s[i] != '\n' && s[i] != '\r') {
      return fail(st, KI_ERR_BAD_CATALOGUE);  // stray text between messages
    }
  }
}

// Called when the DOCTYPE begins, before any declarations inside it are handled.
void XMLCALL onDoctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  fail(*static_cast<ParseState*>(user), KI_ERR_BAD_CATALOGUE);
}

void XMLCALL onEntityDecl(void* user, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                          const XML_Char*, const XML_Char*, const XML_Char*) {
  fail(*static_cast<ParseState*>(user), KI_ERR_BAD_CATALOGUE);
}

// The error return makes XML_Parse fail without setting st.error; run then reports
// KI_ERR_BAD_CATALOGUE.
int XMLCALL onExternalEntity(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*,
                             const XML_Char*) {
  return XML_STATUS_ERROR;
}

int run(const char* data, size_t length, ParseState& st) {
  if (!data && length) return KI_ERR_BAD_PARAMETER;
  // Also keeps the length within int for the XML_Parse call below.
  if (length > kMaxCatalogueBytes) return KI_ERR_BAD_CATALOGUE;
  XML_Parser parser = XML_ParserCreate(nullptr);
  if (!parser) return KI_ERR_NO_MEMORY;
  st.parser = parser;
  XML_SetUserData(parser, &st);
  XML_SetElementHandler(parser, onStart, onEnd);
  XML_SetCharacterDataHandler(parser, onText);
  XML_SetStartDoctypeDeclHandler(parser, onDoctype);
  XML_SetEntityDeclHandler(parser, onEntityDecl);
  XML_SetExternalEntityRefHandler(parser, onExternalEntity);
  XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
  // XML_TRUE marks this as the final piece, so a document that ends with open elements is an
  // error.
  XML_Status status = XML_Parse(parser, data ? data : "", static_cast<int>(length), XML_TRUE);
  XML_ParserFree(parser);
  // Checked before status, because a stop requested by fail also makes XML_Parse report an error;
  // this way KI_ERR_NO_MEMORY is not turned into KI_ERR_BAD_CATALOGUE.
  if (st.error) return st.error;
  // A stop without error is the version reader having what it wanted.
  if (st.version && !st.version->empty()) return KI_SUCCESS;
  if (status != XML_STATUS_OK || !st.sawRoot) return KI_ERR_BAD_CATALOGUE;
  return KI_SUCCESS;
}

}  // namespace

// On failure out may hold part of the document, so the caller must discard it.
int parseCatalogue(const char* data, size_t length, KICatalogue& out) {
  ParseState st;
  st.out = &out;
  return run(data, length, st);
}

// Parsing stops at the root's start tag, so a file with faulty messages further down can still
// yield its version.
int parseCatalogueVersion(const char* data, size_t length, std::string& version) {
  version.clear();
  ParseState st;
  st.version = &version;
  int rc = run(data, length, st);
  if (rc != KI_SUCCESS) version.clear();
  return rc;
}

}  // namespace kelintl
