#include "tvregistration/refusal.h"

#include <iterator>
#include <string>
#include <vector>

#include "kelobj/classes.h"
#include "kelobj/library.h"
#include "kelobj/utf8.h"
#include "tulvanemsg/tulvanemsg.h"

namespace tvreg {

namespace {

constexpr int kClassBinary = 0x40001;

// The English texts, for a client whose catalogue cannot be had; they are
// the "common_en" texts with %1 and %2 for the names.
struct EnglishRow {
  Refusal refusal;
  const char* text;
};

constexpr EnglishRow kEnglish[] = {
    {Refusal::kUnregistered, "Refused parameter %1: the method takes no parameter of that name"},
    {Refusal::kOtherCase,
     "Refused parameter %1: the method takes %2, and names are matched as written"},
    {Refusal::kRepairMissing, "Repair error: Missing parameter %1"},
    {Refusal::kRepairMissingEither, "Repair error: Missing parameter %1 or %2"},
    {Refusal::kRepairRefused, "Repair error: Refused parameter %1"},
    {Refusal::kMergeMissing, "Merge error: Missing parameter %1"},
    {Refusal::kMissing, "Missing parameter %1"},
    {Refusal::kRefused, "Refused parameter %1"},
};

std::string English(Refusal refusal, const std::string& first, const std::string& second) {
  std::string out;
  for (const EnglishRow& row : kEnglish) {
    if (row.refusal != refusal) continue;
    for (const char* p = row.text; *p != 0; ++p) {
      if (p[0] == '%' && (p[1] == '1' || p[1] == '2')) {
        out += *++p == '1' ? first : second;
      } else {
        out += *p;
      }
    }
  }
  return out;
}

// A name as NUL-terminated UTF-16 units, for a "U" argument.
std::vector<unsigned short> Utf16Units(const std::string& utf8) {
  KelString text = KelFromUtf8(utf8);
  const int length = text == nullptr ? 0 : text.length();
  std::vector<unsigned short> units(static_cast<size_t>(length) + 1, 0);
  if (length > 0) text.getChars(0, length, units.data(), 0);
  return units;
}

// The text in the client's language; null when the catalogue cannot be had.
KelBinary CatalogueText(int connection, Refusal refusal, const std::string& first,
                        const std::string& second) {
  if (connection < 0) return KelBinary();
  void* common = nullptr;
  if (openSession(connection, "common", &common) != 0) return KelBinary();
  std::vector<unsigned short> firstUnits = Utf16Units(first);
  std::vector<unsigned short> secondUnits = Utf16Units(second);
  KelBinary text(KelGetObject(kClassBinary, 0));
  const unsigned id = static_cast<unsigned>(refusal);
  // A text names two items exactly when the caller gave two.
  int rc = text == nullptr      ? -1
           : second.empty() ? formatMessageBinaryWithID(common, &text, false, "U", id,
                                                        firstUnits.data())
                            : formatMessageBinaryWithID(common, &text, false, "UU", id,
                                                        firstUnits.data(), secondUnits.data());
  closeSession(common);
  return rc == 0 ? text : KelBinary();
}

}  // namespace

void SetRefusalDescription(KelDOMElement& error, int connection,
                           const ItemRefusal& refusal) try {
  KelBinary text = CatalogueText(connection, refusal.text, refusal.first, refusal.second);
  if (text != nullptr) {
    text.setNodeName(KelString("TVX:ErrorDescription"));
    error.set(text);
    return;
  }
  error.set(KelString("TVX:ErrorDescription"),
            KelFromUtf8(English(refusal.text, refusal.first, refusal.second).c_str()));
} catch (...) {
  // Out of memory: the refusal goes with its code alone.
}

}  // namespace tvreg
