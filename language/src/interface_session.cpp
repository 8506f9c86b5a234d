// Opening, querying and closing sessions through the function interface.
#include <cstring>

#include "interface.h"

extern "C" {

// Opens sessions for a connection or for an explicit language, and reads or closes open ones. Both
// ways of opening settle on a language and charset and then leave the creation to the session
// table; the connection way asks a registered provider for candidates, while the explicit way only
// drops a country that is not available. The getters look the session up under the session lock
// and copy the values out, so their results outlive it. Opening clears the caller's handle first,
// and the handle is needed for the other calls until the session is closed.
int TVBLMOpenSession(int connection, const char* module, TVBLMSession* out) try {
  return TVBLMOpenSessionWithPassThru(connection, nullptr, module, out);
} catch (...) {
  return GLS_ERR_NO_MEMORY;
}

int TVBLMOpenSessionWithPassThru(int connection, void* passThru, const char* module,
                                 TVBLMSession* out) try {
  if (out != nullptr) *out = 0;
  if (!TVBisStarted()) return GLS_ERR_NOT_INITIALISED;
  if (module == nullptr || out == nullptr) return GLS_ERR_MISSING_PARAMETER;
  // The fallback when there is no provider or none of its languages is available: "en" without a
  // country, in UTF-8.
  LanguageID chosen{{'e', 'n', '\0'}, {'\0'}};
  char charset[36] = "UTF-8";
  TVBLMLangProvider provider = TVBsessionTableHandle->getLangCB();
  if (provider != nullptr) {
    // Twenty usable slots and one that ends the list; five characters such as "de-CH" plus a NUL
    // fill a language slot.
    char languages[21][6] = {};
    char charsets[21][36] = {};
    // No lock is held here: the provider publishes events that may re-enter.
    int rc = provider(static_cast<uint32_t>(connection), passThru, languages, charsets);
    if (rc != GLS_OK) return rc;
    // The last slot is cleared again after the call, in case the provider wrote to it.
    languages[20][0] = charsets[20][0] = '\0';
    for (int i = 0; i < 20 && languages[i][0] != '\0'; ++i) {
      // Ends the text before strlen reads it, even if the provider filled all six bytes.
      languages[i][5] = '\0';
      LanguageID candidate;
      // A text that is not a language ID ("*", "d", "x?") is passed over.
      if (!TVBparseLangIDText(languages[i], std::strlen(languages[i]), &candidate)) continue;
      if (TVBLMIsLanguageAvailable(module, &candidate)) {
        chosen = candidate;
        break;
      }
      // The bare language is tried before the next candidate. With "de-CH" and "fr" offered, an
      // available "de" wins over "fr" when "de-CH" is not available.
      if (candidate.country[0] != '\0') {
        candidate.country[0] = '\0';
        if (TVBLMIsLanguageAvailable(module, &candidate)) {
          chosen = candidate;
          break;
        }
      }
    }
    charsets[0][35] = '\0';
    // Only the first charset counts, whichever language was chosen; an empty one keeps "UTF-8".
    if (charsets[0][0] != '\0') TVBcopyText(charset, sizeof charset, charsets[0]);
  }
  return TVBsessionTableHandle->OpenSession(module, &chosen, charset, out);
} catch (...) {
  return GLS_ERR_NO_MEMORY;
}

int TVBLMOpenSessionWithLangID(const LanguageID* id, const char* charset, const char* module,
                               TVBLMSession* out) try {
  if (out != nullptr) *out = 0;
  if (!TVBisStarted()) return GLS_ERR_NOT_INITIALISED;
  if (id == nullptr || charset == nullptr || module == nullptr || out == nullptr) {
    return GLS_ERR_MISSING_PARAMETER;
  }
  if (!TVBisValidLangID(id)) return GLS_ERR_BAD_LANGUAGE_ID;
  LanguageID wanted = *id;
  // Falls back from "de-CH" to "de" without testing "de" itself; the bare language goes to
  // OpenSession as it is.
  if (wanted.country[0] != '\0' && !TVBLMIsLanguageAvailable(module, &wanted)) {
    wanted.country[0] = '\0';
  }
  return TVBsessionTableHandle->OpenSession(module, &wanted, charset, out);
} catch (...) {
  return GLS_ERR_NO_MEMORY;
}

int TVBLMGetSessionCharSet(TVBLMSession session, char* out, size_t capacity) try {
  if (!TVBisStarted()) return GLS_ERR_NOT_INITIALISED;
  LockHold hold(TVBsessionMutex);
  const sessionContext* s = TVBsessionTableHandle->Find(session);
  if (s == nullptr) return GLS_ERR_BAD_SESSION;
  // The terminator needs room too, so "UTF-8" requires a capacity of 6. A null output is reported
  // with the same code.
  if (out == nullptr || capacity <= std::strlen(s->charset)) return GLS_ERR_BUFFER_TOO_SMALL;
  TVBcopyText(out, capacity, s->charset);
  return GLS_OK;
} catch (...) {
  return GLS_ERR_NO_MEMORY;
}

int TVBLMGetSessionLangID(TVBLMSession session, LanguageID* out) try {
  if (!TVBisStarted()) return GLS_ERR_NOT_INITIALISED;
  LockHold hold(TVBsessionMutex);
  const sessionContext* s = TVBsessionTableHandle->Find(session);
  if (s == nullptr) return GLS_ERR_BAD_SESSION;
  if (out == nullptr) return GLS_ERR_MISSING_PARAMETER;
  TVBsessionLangID(s, out);
  return GLS_OK;
} catch (...) {
  return GLS_ERR_NO_MEMORY;
}

int TVBLMCloseSession(TVBLMSession session) try {
  if (!TVBisStarted()) return GLS_ERR_NOT_INITIALISED;
  return TVBsessionTableHandle->CloseSession(session);
} catch (...) {
  return GLS_ERR_NO_MEMORY;
}

}  // extern "C"
