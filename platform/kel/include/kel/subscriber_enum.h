// The subscriber enumerator of the check before delivery.
//
// When the library raises the check before delivery (action 262435), the check
// event's parameters hold a child with the numeric tag 262438 (0x40126) whose
// integer value (getInteger) names the enumerator of the subscribers that the
// event under check is about to reach. Turn the number into the enumerator
// only with KelFindSubscriberEnumerator, which answers null for any number
// that does not name an enumerator of a check in progress on the calling
// thread (checks run on the publishing thread).
//
// first() and next() each return a newly allocated entry, or null after the
// last; the caller deletes every entry it receives. An entry's subscriber()
// is the subscribed object (its getService() gives the subscriber's service
// tag). The enumerator and its subscribers stay valid until the check
// handler returns; use them on the checking thread only.
#pragma once

#include "kelobj/classes.h"

class KelSubscriberEntry {
 public:
  virtual ~KelSubscriberEntry() = default;
  virtual KelObject* subscriber() const = 0;
};

class KelSubscriberEnumerator {
 public:
  virtual KelSubscriberEntry* first() = 0;
  virtual KelSubscriberEntry* next() = 0;

 protected:
  ~KelSubscriberEnumerator() = default;
};

// Tag of the check event's child that carries the enumerator's number.
inline constexpr int kKelSubscriberEnumeratorTag = 0x40126;

KEL_API KelSubscriberEnumerator* KelFindSubscriberEnumerator(long number);
