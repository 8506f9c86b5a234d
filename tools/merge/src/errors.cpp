// The error table, from its data file: the message that names each error.
#include "tool.h"

namespace graftkit {

namespace {

constexpr DSErrorEntry kErrors[] = {
#define GRAFTKIT_ERROR(message, code) {message, code},
#include "graftkit_errors.inc"
#undef GRAFTKIT_ERROR
};
static_assert(std::size(kErrors) == 294);

}  // namespace

std::span<const DSErrorEntry> DSErrorTable() { return kErrors; }

}  // namespace graftkit
