// The SOAP service's question for the text of its own refusal of an item:
// message 520 of "common" in the language of the client's connection. The
// service is a platform library and keeps no catalogue; unanswered, it
// refuses in English.
#include <cstdint>
#include <string>
#include <vector>

#include "envelix/envelix.h"
#include "glossar/glossar.h"
#include "handlers.h"
#include "params.h"

namespace {

constexpr int kRefusedItemMessage = 520;  // %U[1] the item, %U[2] the action
constexpr uint64_t kFirstFormat = 256;

// The message's UTF-8 text, grown once to the size the catalogue reports.
int FormatText(TVBLMSession session, std::string* format) {
  std::vector<char> buffer(kFirstFormat);
  uint64_t size = buffer.size();
  int rc = TVBLMRequestUTF8Message(session, kRefusedItemMessage, &size, buffer.data());
  if (rc == GLS_ERR_BUFFER_TOO_SMALL) {
    buffer.assign(size + 2, 0);
    size = buffer.size();
    rc = TVBLMRequestUTF8Message(session, kRefusedItemMessage, &size, buffer.data());
  }
  if (rc == GLS_OK) format->assign(buffer.data(), size);
  return rc;
}

// A name as NUL-terminated UCS-2, for a "U" argument.
int Units(const std::string& utf8, std::vector<uint16_t>* units) {
  // A UTF-8 byte never becomes more than one UCS-2 unit.
  units->assign(utf8.size() + 1, 0);
  uint64_t bytes = units->size() * 2;
  int rc = TVBLMConvertUtf8ToUnicode(utf8.c_str(), &bytes, units->data());
  if (rc == GLS_OK && bytes / 2 >= units->size()) rc = GLS_ERR_BUFFER_TOO_SMALL;
  if (rc == GLS_OK) (*units)[bytes / 2] = 0;
  return rc;
}

int RefusalText(TVBLMSession session, const std::string& action, const std::string& item,
                std::string* text) {
  std::string format;
  int rc = FormatText(session, &format);
  std::vector<uint16_t> itemUnits, actionUnits;
  if (rc == GLS_OK) rc = Units(item, &itemUnits);
  if (rc == GLS_OK) rc = Units(action, &actionUnits);
  if (rc != GLS_OK) return rc;
  // Room enough for the format with both names in it, as above.
  std::vector<uint16_t> units(format.size() + action.size() + item.size() + 1, 0);
  uint64_t bytes = units.size() * 2;
  const void* const args[] = {itemUnits.data(), actionUnits.data()};
  rc = vpFormatMessagesToUCS2(session, 0, &bytes, units.data(), format.c_str(), 2, "UU", args);
  if (rc != GLS_OK || bytes / 2 >= units.size()) return rc != GLS_OK ? rc : GLS_ERR_BUFFER_TOO_SMALL;
  units[bytes / 2] = 0;
  std::vector<char> utf8(bytes / 2 * 3 + 1, 0);
  uint64_t size = utf8.size();
  rc = TVBLMConvertUnicodeToUtf8(units.data(), &size, utf8.data());
  if (rc == GLS_OK) text->assign(utf8.data(), size);
  return rc;
}

}  // namespace

bool IsEnvelixRefusalText(KelEvent& event) {
  static const int tag = KelNameToTag(kEnvelixRefusalTextAction);
  return event.getActionID() == tag;
}

void AnswerEnvelixRefusalText(KelEvent& event) {
  Params params(event.getParameters());
  long connection = 0;
  std::string action, item;
  if (!params.integer("Connection", &connection) || !params.text("Action", &action) ||
      !params.text("Item", &item)) {
    return;
  }
  TVBLMSession session = 0;
  if (TVBLMOpenSession(static_cast<int>(connection), "common", &session) != GLS_OK) return;
  std::string text;
  const int rc = RefusalText(session, action, item, &text);
  TVBLMCloseSession(session);
  if (rc == GLS_OK && !text.empty()) params.writeText("Text", text);
}
