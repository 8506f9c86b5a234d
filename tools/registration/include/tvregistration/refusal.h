// A request's refusal of one of its items as the client reads it: a text of
// the "common" catalogue in the client's language, naming the items; the
// English text when the catalogue cannot be had. Stateless; safe from any
// thread.
#pragma once

#include <string>

#include "kelobj/classes.h"

namespace tvreg {

// The refusal texts of the "common" catalogue, after the toolbox's codes.
// Each names one item (%U[1]) or two (%U[2]).
enum class Refusal : unsigned {
  kUnregistered = 512,          // a name the method does not take
  kOtherCase = 513,             // a name the method takes in another case
  kRepairMissing = 514,         // the repair tool: a needed item is missing
  kRepairMissingEither = 515,   // the repair tool: neither of a pair is there
  kRepairRefused = 516,         // the repair tool: an item's value is refused
  kMergeMissing = 517,          // the merge tool: a needed item is missing
  kMissing = 518,               // the schema and backup tools: a needed item is missing
  kRefused = 519,               // the backup tool: an item's value is refused
};

// One refusal: its text and the items it names (none: no refusal).
struct ItemRefusal {
  Refusal text = Refusal::kUnregistered;
  std::string first, second;
  bool empty() const { return first.empty(); }
};

// Sets the "TVX:ErrorDescription" of `error` to the refusal's text in the
// language of client connection `connection` (-1: none known, English).
// Never throws.
void SetRefusalDescription(KelDOMElement& error, int connection, const ItemRefusal& refusal);

}  // namespace tvreg
