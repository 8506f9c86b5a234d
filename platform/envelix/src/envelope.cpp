/*
 * Turns a request envelope into an action, a connection number and detached parameter elements,
 * and refuses it at the first thing that does not fit. Text is parsed and then takes the same path
 * as a tree that was already built. The walk goes down one level at a time, so each step works on
 * a parent already known to be present and unique.
 */
#include "envelope.h"

#include "names.h"
#include "xml_text.h"

namespace envelix {
namespace {

// The one child of `parent` named `name`: 0 when there is none, 2 when there
// are several (only the first is returned).
template <const char* Name>
int OnlyChild(KelDOMElement parent, KelDOMElement* child) {
  const KelString& key = KelKeptName<Name>();
  *child = parent.get(key);
  if (*child == nullptr) return 0;
  return parent.get(key, 1) == nullptr ? 1 : 2;
}

template <const char* Name>
bool Need(KelDOMElement parent, KelDOMElement* child, std::string* why) {
  switch (OnlyChild<Name>(parent, child)) {
    case 0: *why = std::string("the envelope has no \"") + Name + "\""; return false;
    case 1: return true;
    default: *why = std::string("the envelope has more than one \"") + Name + "\""; return false;
  }
}

// A decimal 32-bit number, sign allowed, nothing else, in at most 11
// characters.
bool ReadInt32(const std::string& text, int32_t* out) {
  long long v = 0;
  // "-2147483648" has exactly 11 characters, so every plainly written 32-bit number fits, while
  // longer runs of leading zeros are refused.
  if (Trim(text).size() > 11 || !ReadNumber(text, INT32_MIN, INT32_MAX, &v)) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

bool EndsWith(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

bool ReadEnvelope(std::string_view text, Envelope* out, std::string* why) {
  if (text.empty()) {
    *why = "the request has no body";
    return false;
  }
  KelDOMDocument doc = ParseXml(text);
  KelDOMElement root = doc == nullptr ? KelDOMElement() : doc.getDocumentElement();
  if (root == nullptr) {
    *why = "the body is not well-formed XML";
    return false;
  }
  return ReadEnvelopeRoot(root, out, why);
}

bool ReadEnvelopeRoot(KelDOMElement root, Envelope* out, std::string* why) {
  std::string root_name = Utf8Of(root.getNodeName());
  // The colon belongs to the tail: "Envelope" and "SOAP-ENV:Envelope" pass, "MyEnvelope" does not.
  if (root_name != "Envelope" && !EndsWith(root_name, ":Envelope")) {
    *why = "the body is not a SOAP envelope";
    return false;
  }
  KelDOMElement body, dispatch, action, parameters, params, connection, object;
  // The order matters: each call looks inside an element that an earlier one filled in, and the
  // first failure ends the chain with its own text in `why`.
  if (!Need<names::kSoapBody>(root, &body, why) || !Need<names::kDispatch>(body, &dispatch, why) ||
      !Need<names::kAction>(dispatch, &action, why) ||
      !Need<names::kParameters>(dispatch, &parameters, why) ||
      !Need<names::kParams>(parameters, &params, why) ||
      !Need<names::kConnection>(params, &connection, why)) {
    return false;
  }
  if (OnlyChild<names::kObject>(dispatch, &object) > 1) {
    *why = "the envelope has more than one \"Object\"";
    return false;
  }
  out->action = Trim(Utf8Of(action.getString()));
  if (out->action.empty()) {
    *why = "the envelope's \"Action\" is empty";
    return false;
  }
  if (!ReadInt32(Utf8Of(connection.getString()), &out->connection)) {
    *why = "the envelope's \"Connection\" is not a number";
    return false;
  }
  // The tree is changed only after the last check, so a refused envelope stays whole. `out` may
  // already hold the action by then, so callers must go by the return value.
  parameters.removeChild(params);
  out->params = params;
  if (object != nullptr) {
    dispatch.removeChild(object);
    out->object = object;
  }
  return true;
}

}  // namespace envelix
