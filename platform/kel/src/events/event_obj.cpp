/*
 * Keeps an event's action, its four referenced elements and its outcome flags, and turns a filter
 * event into the actions to subscribe with. The element setters go through Hold, so the event owns
 * a reference to each stored element until the slot changes or the destructor empties it. Actions
 * from callers are checked against the reserved IDs; SetActionInternal skips that check for the
 * library's own events.
 */
#include "events/event_obj.h"

#include "core/tags.h"
#include "text/utf.h"

namespace kel {

bool IsReservedAction(int id) {
  return id == kActionGetList || id == kActionCheckPublish || id == kActionCheckDeliver;
}

EventObj::~EventObj() {
  Hold(&params_, nullptr);
  Hold(&object_, nullptr);
  Hold(&response_, nullptr);
  Hold(&action_elem_, nullptr);
}

void EventObj::Hold(Element** slot, Element* e) {
  if (*slot == e) return;
  // The new reference is taken before the old one is released, since freeing the old element could
  // otherwise take `e` with it, for example when `e` is its child.
  if (e != nullptr) AddRef(e);
  Element* old = *slot;
  *slot = e;
  if (old != nullptr) Release(old);
}

bool EventObj::SetActionFromCaller(const std::u16string& name) {
  if (name.empty()) return false;
  int id = TagOf(Utf16ToUtf8(name));
  if (IsReservedAction(id)) return false;
  action_name_ = name;
  action_id_ = id;
  return true;
}

bool EventObj::SetActionIdFromCaller(int id) {
  if (IsReservedAction(id)) return false;
  action_id_ = id;
  action_name_ = Utf8ToUtf16(NameOfTag(id));
  return true;
}

void EventObj::SetActionInternal(int id) {
  action_id_ = id;
  // The name is emptied so that it cannot disagree with the new ID.
  action_name_.clear();
}

void EventObj::Reset() {
  terminated_ = handled_ = false;
  terminated_by_ = handled_by_ = 0;
  validate = valid = calling_owner = calling_subscriber = calling_wildcards = false;
}

void EventObj::FilterTags(std::vector<int>* out) const {
  if (action_id_ != 0) out->push_back(action_id_);
  // Counted after the action ID went in, so the text fallback depends on the children alone: ID
  // 40, no child elements and the text "x" give 40 and then the tag of "x".
  size_t before = out->size();
  for (const Node* c : children()) {
    if (c->is_element()) out->push_back(c->tag());
  }
  // A filter that names its method as its own text instead of a child.
  if (out->size() == before) {
    std::u16string text = Text();
    if (!text.empty()) out->push_back(TagOf(Utf16ToUtf8(text)));
  }
}

}  // namespace kel
