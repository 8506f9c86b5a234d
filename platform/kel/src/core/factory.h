// Objects by class ID, and the classes that modules register.
#pragma once

#include "core/object.h"

namespace kel {

// A new object of the class with no share taken yet, or null when the class
// ID is unknown. Registered module classes are made by their real
// dispatcher's createAnother and come back as a wrapper's object.
KelObject MakeObject(int class_id, int owner);

// Hands `event` to the registered bridge dispatcher whose service tag is
// `tag` (the registration stays locked meanwhile); false when there is none.
bool DeliverToRegistered(int tag, KelEvent& event);

}  // namespace kel
