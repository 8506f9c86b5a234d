// The configuration store tells the clock when its setting may have changed.
#pragma once

namespace treeclock {

// Reads "q7r.clock.virtual" and switches the clock to match.
void ApplyVirtualClockSetting();

}  // namespace treeclock
