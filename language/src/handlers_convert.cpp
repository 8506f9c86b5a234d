// Handlers of the six conversions. Each sizes its output once from the input
// (for a local code page: the page's worst case per character) and does not
// retry.
#include <cstring>
#include <string>
#include <vector>

#include "glossar/glossar.h"
#include "handlers.h"
#include "kelintl/kelintl.h"
#include "params.h"

namespace {

// Fails only when the handle parameter cannot be read, which the handlers answer with
// GLS_ERR_MISSING_PARAMETER. Whether the handle is open is left to the conversion, which refuses
// it with GLS_ERR_BAD_SESSION.
bool ReadSession(Params& params, TVBLMSession* session) {
  long value = 0;
  if (!params.integer("GLSMGR:LMSessionH", &value)) return false;
  *session = static_cast<TVBLMSession>(value);
  return true;
}

// First character of an optional text, as one byte; `fallback` when absent.
char TextChar(Params& params, const char* name, char fallback) {
  std::string text;
  if (!params.text(name, &text)) return fallback;
  // A text that is present but empty gives NUL, not the fallback.
  return text.empty() ? '\0' : text[0];
}

// First two bytes of an optional binary, as a UCS-2 unit; `fallback` when absent.
uint16_t BinaryUnit(Params& params, const char* name, uint16_t fallback) {
  std::string bytes;
  if (!params.bytes(name, &bytes)) return fallback;
  // Likewise, a binary too short for one unit gives 0 and not the fallback.
  if (bytes.size() < 2) return 0;
  uint16_t unit;
  // The two bytes are taken in the machine's own order: 26 00 reads as 0x0026 on a little-endian
  // machine.
  std::memcpy(&unit, bytes.data(), 2);
  return unit;
}

// UCS-2 units of a binary with a 16-bit zero after the last whole unit.
std::vector<uint16_t> Units(const std::string& bytes) {
  std::vector<uint16_t> units(bytes.size() / 2 + 1, 0);
  // An odd last byte is dropped: 5 bytes give 3 units, of which 4 bytes fill two and the third
  // stays zero.
  std::memcpy(units.data(), bytes.data(), bytes.size() / 2 * 2);
  return units;
}

// Output bytes for `characters` characters of the session's code page.
uint64_t LocalCapacity(TVBLMSession session, uint64_t characters, uint64_t fallback) {
  char charset[36];
  int maxBytes = 0;
  // A failure here only costs the better estimate. It is not reported, because the conversion that
  // follows checks the session itself.
  if (TVBLMGetSessionCharSet(session, charset, sizeof charset) != GLS_OK ||
      KIGetMaxCharBytes(charset, &maxBytes) != 0 || maxBytes <= 0) {
    return fallback;
  }
  // The extra character leaves room for a terminator. Ten UCS-2 units at up to 4 bytes each give
  // 44, above the fallback of 22; on a single-byte page they give 11, so the fallback is used.
  uint64_t worst = (characters + 1) * static_cast<uint64_t>(maxBytes);
  return worst > fallback ? worst : fallback;
}

// Sends only the first `size` bytes, the count the conversion reported, so the unused end of the
// buffer stays out of the reply. The length is in bytes, also for UCS-2, and is not written when
// the binary could not be.
int Reply(Params& params, const char* name, bool asText, const std::vector<char>& out,
          uint64_t size) {
  if (asText) {
    params.writeText(name, std::string(out.data(), size));
  } else {
    int rc = params.writeBinary(name, out.data(), size);
    if (rc != GLS_OK) return rc;
  }
  params.writeLong("GLSMGR:Length", static_cast<long>(size));
  return GLS_OK;
}

}  // namespace

int handleConvertLocalToUnicode(KelEvent event) {
  Params params(event.getParameters());
  TVBLMSession session;
  std::string input;
  if (!ReadSession(params, &session) || !params.bytes("GLSMGR:Local", &input)) {
    return GLS_ERR_MISSING_PARAMETER;
  }
  // noMap has the width of the output and escape that of the input, so the two helpers swap roles
  // in the opposite conversion.
  uint16_t noMap = BinaryUnit(params, "GLSMGR:NoMap", 0x0026);
  char escape = TextChar(params, "GLSMGR:Escape", '\\');
  input.append(4, '\0');  // a terminator wide enough for every code page
  // Subtracting 4 leaves the padding out. Room is one UCS-2 unit per local byte plus a terminator:
  // 5 bytes of input give 12.
  std::vector<char> out(2 * (input.size() - 4) + 2);
  uint64_t size = out.size();
  int rc = TVBLMConvertLocalToUnicode(session, noMap, escape, input.c_str(), &size,
                                      reinterpret_cast<uint16_t*>(out.data()));
  // On failure no result is written; the dispatcher turns the code into the error reply.
  if (rc != GLS_OK) return rc;
  return Reply(params, "GLSMGR:Unicode", false, out, size);
}

int handleConvertUnicodeToLocal(KelEvent event) {
  Params params(event.getParameters());
  TVBLMSession session;
  std::string input;
  if (!ReadSession(params, &session) || !params.bytes("GLSMGR:Unicode", &input)) {
    return GLS_ERR_MISSING_PARAMETER;
  }
  char noMap = TextChar(params, "GLSMGR:NoMap", '&');
  uint16_t escape = BinaryUnit(params, "GLSMGR:Escape", 0x005C);
  std::vector<uint16_t> units = Units(input);
  // The zero unit that Units adds is not counted as a character.
  std::vector<char> out(LocalCapacity(session, units.size() - 1, input.size() + 2));
  uint64_t size = out.size();
  int rc = TVBLMConvertUnicodeToLocal(session, noMap, escape, units.data(), &size, out.data());
  if (rc != GLS_OK) return rc;
  return Reply(params, "GLSMGR:Local", false, out, size);
}

int handleConvertUnicodeToUtf8(KelEvent event) {
  Params params(event.getParameters());
  std::string input;
  if (!params.bytes("GLSMGR:Unicode", &input)) return GLS_ERR_MISSING_PARAMETER;
  std::vector<uint16_t> units = Units(input);
  // A UCS-2 unit takes at most 3 bytes in UTF-8, so 4 bytes of input, two units, need at most 7
  // with the terminator. No session is read, as no local code page is involved.
  std::vector<char> out(3 * (input.size() / 2) + 1);
  uint64_t size = out.size();
  int rc = TVBLMConvertUnicodeToUtf8(units.data(), &size, out.data());
  if (rc != GLS_OK) return rc;
  return Reply(params, "GLSMGR:Utf8", true, out, size);
}

int handleConvertUtf8ToUnicode(KelEvent event) {
  Params params(event.getParameters());
  std::string input;
  // Empty text is refused as if it were missing; the handlers that take a binary make no such
  // check.
  if (!params.text("GLSMGR:Utf8", &input) || input.empty()) return GLS_ERR_MISSING_PARAMETER;
  std::vector<char> out(2 * input.size() + 2);
  uint64_t size = out.size();
  int rc = TVBLMConvertUtf8ToUnicode(input.c_str(), &size, reinterpret_cast<uint16_t*>(out.data()));
  if (rc != GLS_OK) return rc;
  return Reply(params, "GLSMGR:Unicode", false, out, size);
}

int handleConvertLocalToUtf8(KelEvent event) {
  Params params(event.getParameters());
  TVBLMSession session;
  std::string input;
  if (!ReadSession(params, &session) || !params.bytes("GLSMGR:Local", &input)) {
    return GLS_ERR_MISSING_PARAMETER;
  }
  char noMap = TextChar(params, "GLSMGR:NoMap", '&');
  char escape = TextChar(params, "GLSMGR:Escape", '\\');
  // Taken before the padding is added, so that the capacity below depends on the real input alone:
  // 4 bytes give 15.
  size_t n = input.size();
  input.append(4, '\0');
  std::vector<char> out(3 * n + 3);
  uint64_t size = out.size();
  int rc = TVBLMConvertLocalToUtf8(session, noMap, escape, input.c_str(), &size, out.data());
  if (rc != GLS_OK) return rc;
  return Reply(params, "GLSMGR:Utf8", true, out, size);
}

int handleConvertUtf8ToLocal(KelEvent event) {
  Params params(event.getParameters());
  TVBLMSession session;
  std::string input;
  if (!ReadSession(params, &session) || !params.text("GLSMGR:Utf8", &input) || input.empty()) {
    return GLS_ERR_MISSING_PARAMETER;
  }
  char noMap = TextChar(params, "GLSMGR:NoMap", '&');
  char escape = TextChar(params, "GLSMGR:Escape", '\\');
  // The byte count stands in for the character count, which it can only exceed, since a UTF-8
  // character has at least one byte.
  std::vector<char> out(LocalCapacity(session, input.size(), input.size() + 1));
  uint64_t size = out.size();
  int rc = TVBLMConvertUtf8ToLocal(session, noMap, escape, input.c_str(), &size, out.data());
  if (rc != GLS_OK) return rc;
  // Local text goes back as a binary because its bytes follow the session's code page and need not
  // be valid UTF-8.
  return Reply(params, "GLSMGR:Local", false, out, size);
}
