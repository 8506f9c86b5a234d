// The language provider: a connection's languages from the toolbox manager.
#include <cstring>
#include <string>

#include "dispatcher.h"
#include "glossar/glossar.h"
#include "params.h"
#include "registry.h"

namespace {

// Copies the texts of every `name` element of the answer, in document order,
// into `slots` (at most 20 of `width` bytes each) and ends the list with an
// empty text. Texts that `fits` refuses are skipped, never cut or overrun.
template <size_t width, class Fits>
void CopyItems(KelDOMElement& answer, const char* name, char (*slots)[width], Fits fits) {
  int copied = 0;
  KelDOMNodeList nodes = answer.getElementsByTagName(KelString(name));
  int count = nodes == nullptr ? 0 : nodes.getLength();
  for (int i = 0; i < count && copied < 20; ++i) {
    std::string text = Utf8Of(KelDOMElement(nodes.item(i)).getString());
    if (!fits(text)) continue;
    TVBcopyText(slots[copied++], width, text.c_str());
  }
  slots[copied][0] = '\0';
}

}  // namespace

int getSessionInfo(uint32_t connection, void*, char (*languages)[6], char (*charsets)[36]) {
  KelEvent event(KelGetObject(0x400E4, KelNameToTag("glossar")));
  if (event == nullptr) return GLS_ERR_NO_MEMORY;
  KelDOMElement params(event.getObject(0x40010));
  if (params == nullptr) return GLS_ERR_NO_MEMORY;
  event.setAction(KelString("kastrin.glossar.requestLangInfo"));
  params.set(KelString("GLSMGR:Connection"), static_cast<long>(static_cast<int32_t>(connection)));
  event.setParameters(params);
  event.publish();
  KelDOMElement answer = event.getParameters();
  // Items come from client headers: a text that is not a language ID ("*",
  // "zh-Hant-TW", "d") and a charset that does not fit its buffer are left
  // out instead of failing the whole open.
  CopyItems(answer, "GLSMGR:LangID", languages, [](const std::string& t) {
    LanguageID id;
    return TVBparseLangIDText(t.data(), t.size(), &id);
  });
  CopyItems(answer, "GLSMGR:CharSet", charsets,
            [](const std::string& t) { return !t.empty() && t.size() <= 35; });
  return GLS_OK;
}
