// The backup interval as a client gives it: an element with optional unit
// children ("years" 365 days, "months" 30 days, "weeks", "days", "hours",
// "minutes", "seconds"), each a decimal count, summed to seconds.
//
// Thread-safety: a free function without shared state.
#pragma once

#include <cstdint>

class KelDOMElement;

namespace datastore {

// The longest interval accepted: 100 years of 365 days. Longer ones mean no
// backup at all and would push the next backup time out of range.
inline constexpr int64_t kMaxIntervalSeconds = 100LL * 31536000LL;
// The interval used while none (or 0) is set: 7 days.
inline constexpr int64_t kDefaultIntervalSeconds = 604800;

// Sums the units of `interval` into *seconds. Missing units and empty ones
// count 0, so an element without units gives 0 (the default applies). Returns
// 0, or 0xEB4ED009 (nothing written) for an empty element, a unit that is not
// a decimal count of 0 or more, or a sum beyond kMaxIntervalSeconds.
uint32_t toSeconds(KelDOMElement& interval, int64_t* seconds);

}  // namespace datastore
