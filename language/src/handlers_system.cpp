// Handlers of the system queries and of the registrations.
#include <vector>

#include "glossar/glossar.h"
#include "handlers.h"
#include "params.h"

// Answers events that query the system charset and locale, register or remove message sources, and
// ask which languages a module has. The handlers unpack parameters, call the matching TVBLM
// function and write back a result, if there is one, only after that call succeeded. Those that
// change what is registered first ask `IsClientRequest`, which compares the event's owner with one
// fixed name tag, and refuse such events with the same code as a missing parameter. The language
// handlers turn language IDs into text and back at this boundary.
bool IsClientRequest(KelEvent& event) { return event.getOwner() == KelNameToTag("Envelix"); }

int handleGetSystemCharSet(KelEvent event) {
  Params params(event.getParameters());
  char charset[48];
  int rc = TVBLMGetSystemCharSet(charset, sizeof charset);
  if (rc != GLS_OK) return rc;
  params.writeText("GLSMGR:SystemCharSet", charset);
  return GLS_OK;
}

int handleGetSystemLocale(KelEvent event) {
  Params params(event.getParameters());
  char locale[32];
  int rc = TVBLMGetSystemLocale(locale, sizeof locale);
  if (rc != GLS_OK) return rc;
  params.writeText("GLSMGR:SystemLocale", locale);
  return GLS_OK;
}

int handleRegisterResourcePath(KelEvent event) {
  // A client may not point the catalogue search at directories of its choice.
  if (IsClientRequest(event)) return GLS_ERR_MISSING_PARAMETER;
  Params params(event.getParameters());
  std::string path;
  if (!params.text("GLSMGR:ResourcePath", &path) || path.empty()) return GLS_ERR_MISSING_PARAMETER;
  return TVBLMRegisterResourcePath(path.c_str());
}

// Registers several language and file pairs for one module in a single call. One unreadable pair
// rejects the whole request, and a request without pairs is refused too.
int handleRegisterMsgFiles(KelEvent event) {
  // A client may not have files of its choice read as catalogues.
  if (IsClientRequest(event)) return GLS_ERR_MISSING_PARAMETER;
  KelDOMElement element = event.getParameters();
  Params params(element);
  std::string module;
  int rc = ReadModuleName(params, &module);
  if (rc != GLS_OK) return rc;
  KelDOMNodeList pairs = element.getElementsByTagName(KelString("GLSMGR:LangFilePair"));
  int count = pairs == nullptr ? 0 : pairs.getLength();
  if (count == 0) return GLS_ERR_MISSING_PARAMETER;
  // Every pair is read and checked before the first is registered.
  std::vector<LanguageID> ids(static_cast<size_t>(count));
  // Sized before the loop and not resized later, because `files` will hold `c_str()` pointers into
  // these strings.
  std::vector<std::string> paths(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    Params pair{KelDOMElement(pairs.item(i))};
    std::string langText;
    if (!pair.text("GLSMGR:LangID", &langText) || !pair.text("GLSMGR:MessageFile", &paths[i]) ||
        paths[i].empty()) {
      return GLS_ERR_MISSING_PARAMETER;
    }
    rc = ParseLangIDText(langText, &ids[i]);
    if (rc != GLS_OK) return rc;
  }
  std::vector<TVBLMMsgFile> files(static_cast<size_t>(count) + 1);
  for (int i = 0; i < count; ++i) files[i] = TVBLMMsgFile{ids[i], paths[i].c_str()};
  // The list carries no count; an entry with a null path ends it. Two pairs therefore make three
  // entries.
  files[count] = TVBLMMsgFile{LanguageID{}, nullptr};
  return TVBLMRegisterMsgFiles(module.c_str(), files.data());
}

int handleRegisterBuiltInMsgTable(KelEvent event) {
  if (IsClientRequest(event)) return GLS_ERR_MISSING_PARAMETER;
  Params params(event.getParameters());
  std::string module;
  int rc = ReadModuleName(params, &module);
  if (rc != GLS_OK) return rc;
  long address = 0;
  // A zero address is treated like a missing one, so a null table is never passed on.
  if (!params.integer("GLSMGR:BuiltInMsgTable", &address) || address == 0) {
    return GLS_ERR_MISSING_PARAMETER;
  }
  // Only publishers inside the process get here: the number is the address
  // of their own table, which they keep valid until they deregister it.
  return TVBLMRegisterBuiltInMsgTable(module.c_str(),
                                      reinterpret_cast<const MessageTable*>(address));
}

int handleDeregisterBuiltInMsgTable(KelEvent event) {
  if (IsClientRequest(event)) return GLS_ERR_MISSING_PARAMETER;
  Params params(event.getParameters());
  std::string module;
  int rc = ReadModuleName(params, &module);
  if (rc != GLS_OK) return rc;
  return TVBLMDeregisterBuiltInMsgTable(module.c_str());
}

// Writes the languages as indexed entries starting at 0. A module without languages is no error:
// nothing is written and the result is GLS_OK.
int handleListAvailableLanguages(KelEvent event) {
  Params params(event.getParameters());
  std::string module;
  int rc = ReadModuleName(params, &module);
  if (rc != GLS_OK) return rc;
  LanguageID* list = nullptr;
  rc = TVBLMListAvailableLanguages(module.c_str(), &list);
  if (rc != GLS_OK) return rc;
  // The list ends at the first entry with an empty language, as no count comes with it.
  for (int i = 0; list[i].language[0] != '\0'; ++i) {
    params.writeIndexed("GLSMGR:LangID", LangIDText(list[i]), i);
  }
  // Released only after the last entry has been turned into text. The block came from
  // TVBLMListAvailableLanguages, so it goes back through TVBLMFree.
  TVBLMFree(list);
  return GLS_OK;
}

int handleIsLanguageAvailable(KelEvent event) {
  Params params(event.getParameters());
  std::string module;
  int rc = ReadModuleName(params, &module);
  if (rc != GLS_OK) return rc;
  std::string text;
  if (!params.text("GLSMGR:LangID", &text)) return GLS_ERR_MISSING_PARAMETER;
  LanguageID id;
  rc = ParseLangIDText(text, &id);
  if (rc != GLS_OK) return rc;
  // An unavailable language is an answer, false, and not an error; errors are kept for a missing
  // or malformed ID.
  params.writeBool("GLSMGR:Available", TVBLMIsLanguageAvailable(module.c_str(), &id) != 0);
  return GLS_OK;
}
