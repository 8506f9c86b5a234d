// An event: an element that also carries an action (name and numeric ID), an
// owner tag, the parameters element, the event object, a response element
// and flags. Publishing it delivers it on the calling thread.
#pragma once

#include <string>

#include "dom/node.h"

namespace kel {

class EventObj : public Element {
 public:
  EventObj() : Element(kIdEvent) {}
  ~EventObj() override;

  const std::u16string& action_name() const { return action_name_; }
  int action_id() const { return action_id_; }
  // From outside the library: refuses the library's own actions (the two
  // checks and the information-list request); returns false then.
  bool SetActionFromCaller(const std::u16string& name);
  bool SetActionIdFromCaller(int id);
  // Inside the library: any action.
  void SetActionInternal(int id);

  Element* params() const { return params_; }
  void set_params(Element* e) { Hold(&params_, e); }
  Element* event_object() const { return object_; }
  void set_event_object(Element* e) { Hold(&object_, e); }
  Element* response() const { return response_; }
  void set_response(Element* e) { Hold(&response_, e); }
  Element* action_element() const { return action_elem_; }
  void set_action_element(Element* e) { Hold(&action_elem_, e); }

  bool terminated() const { return terminated_; }
  void Terminate(int by) {
    terminated_ = true;
    terminated_by_ = by;
  }
  void set_handled(int by) {
    handled_ = true;
    handled_by_ = by;
  }
  bool handled() const { return handled_; }
  void Reset();

  // Flags that only travel with the event.
  bool validate = false, valid = false, calling_owner = false, calling_subscriber = false,
       calling_wildcards = false;

  // The numeric actions that an event can be subscribed with: the action ID
  // and, for a filter event, the tags of its child elements.
  void FilterTags(std::vector<int>* out) const;

 private:
  static void Hold(Element** slot, Element* e);

  std::u16string action_name_;
  int action_id_ = 0;
  Element* params_ = nullptr;
  Element* object_ = nullptr;
  Element* response_ = nullptr;
  Element* action_elem_ = nullptr;
  bool terminated_ = false;
  int terminated_by_ = 0;
  bool handled_ = false;
  int handled_by_ = 0;
};

// True for the actions that only the library raises.
bool IsReservedAction(int id);

}  // namespace kel
