/*
 * Holds one status record in memory and copies it to values under a single registry key. The
 * TIRegSet functions change only the record, and TIRegWriteToRegistry writes it out, so a field
 * set after that call reaches the key only with another one. RegisterStartGraft writes fixed
 * starting numbers to the key and leaves the record's fields alone.
 */
#include "graft_registry.h"

#include <algorithm>
#include <cstring>

#include "registry.h"

namespace graftkit {

namespace {

constexpr GRFRegKey kGraftLocalMachine = 0x80000002;
constexpr const char* kGraftKey = "GRAFTOR";
constexpr uint32_t kGraftKeyOptions = 1;
constexpr uint32_t kGraftKeyAccess = 63;

// The array reference keeps the field's size known to sizeof. A text of 300 bytes is cut to its
// first 255, and the terminator goes to field[255].
int GraftSetText(char (&field)[kGraftTextBytes], const char* text) {
  if (text == nullptr) return -1;
  const size_t n = std::min(std::strlen(text), sizeof field - 1);
  std::memcpy(field, text, n);
  field[n] = '\0';
  return 0;
}

// A result of 0 also proves g_pRegistry is set, which the two value writers below rely on. The
// caller closes the key.
int OpenGraftKey(GRFRegKey* key) {
  uint32_t disposition = 0;
  if (g_pRegistry == nullptr ||
      g_pRegistry->createKeyEx(kGraftLocalMachine, kGraftKey, 0, nullptr,
                               static_cast<GRFRegOpenOptions>(kGraftKeyOptions), kGraftKeyAccess,
                               nullptr, key, &disposition) != 0) {
    return -1;
  }
  return 0;
}

void GraftSetNumber(GRFRegKey key, const char* name, int32_t value) {
  g_pRegistry->setValueEx(key, name, 0, kGRFRegDword, &value, sizeof value);
}

void GraftSetString(GRFRegKey key, const char* name, const char* text) {
  // The size counts the terminator: "yes" is written as 4 bytes.
  g_pRegistry->setValueEx(key, name, 0, kGRFRegString, text,
                          static_cast<uint32_t>(std::strlen(text) + 1));
}

}  // namespace

GraftStatusRecord& GraftStatus() {
  static GraftStatusRecord record{};
  return record;
}

int RegisterStartGraft() {
  GraftStatus();
  GRFRegKey key = 0;
  if (OpenGraftKey(&key) != 0) return -1;
  GraftSetNumber(key, "code", 1);
  GraftSetNumber(key, "axdError", 0);
  g_pRegistry->closeKey(key);
  return 0;
}

int TIRegWriteToRegistry(int remote) {
  const GraftStatusRecord& record = GraftStatus();
  GRFRegKey key = 0;
  if (OpenGraftKey(&key) != 0) return -1;
  GraftSetNumber(key, "code", record.code);
  GraftSetNumber(key, "axdError", record.axdError);
  GraftSetString(key, "local", remote != 0 ? "no" : "yes");
  // For a local graft the three texts are not written, so the key keeps whatever values it had for
  // them.
  if (remote != 0) {
    GraftSetString(key, "name", record.name);
    GraftSetString(key, "context", record.context);
    GraftSetString(key, "address", record.address);
  }
  g_pRegistry->closeKey(key);
  return 0;
}

int TIRegSetCode(int32_t code) {
  GraftStatus().code = code;
  return 0;
}

int TIRegSetAXDError(int32_t error) {
  GraftStatus().axdError = error;
  return 0;
}

int TIRegSetName(const char* text) { return GraftSetText(GraftStatus().name, text); }
int TIRegSetAddress(const char* text) { return GraftSetText(GraftStatus().address, text); }
int TIRegSetContext(const char* text) { return GraftSetText(GraftStatus().context, text); }

}  // namespace graftkit
