// Forwarding to a slot of a bound agent table. While no table is bound (the
// tool never attached) actions answer -732 and queries 0 instead of calling
// through a null table.
#pragma once
#include <type_traits>
#include <utility>

#include "agentaccess/attach.h"
#include "agentaccess/dib.h"

namespace access_detail {

template <class Table, class Fn, class... A>
auto Fwd(const Table* table, Fn Table::*slot, A&&... args)
    -> decltype((table->*slot)(std::forward<A>(args)...)) {
  using R = decltype((table->*slot)(std::forward<A>(args)...));
  if (!table) {
    if constexpr (std::is_void_v<R>) {
      return;
    } else if constexpr (std::is_same_v<R, int>) {
      return ACCESS_ERR_DB_CLOSED;
    } else {
      return R{};
    }
  }
  return (table->*slot)(std::forward<A>(args)...);
}

inline const CIAStreamTable* StreamT() { return SMI ? SMI->stream : nullptr; }
inline const CIAStoreTable* StoreT() { return SMI ? SMI->store : nullptr; }
inline const CIAPartitionTable* PartT() { return SMI ? SMI->partition : nullptr; }
inline const CIAEntryTable* EntryT() { return SMI ? SMI->entry : nullptr; }
inline const CIAValueTable* ValueT() { return SMI ? SMI->value : nullptr; }
inline const CIAIteratorTable* IterT() { return SMI ? SMI->iterator : nullptr; }
inline const CIAResultSetTable* SetT() { return SMI ? SMI->resultSet : nullptr; }
inline const CIASchemaTable* SchemaT() { return NB ? NB->schema : nullptr; }
inline const CIANBValueTable* NBValueT() { return NB ? NB->values : nullptr; }
inline const CIANBEntryTable* NBEntryT() { return NB ? NB->entries : nullptr; }
inline const CIAStructure* Cia() { return CIA; }

// The store's lock assertion; its answer is not examined.
inline void AssertLock(int mode) { TheDIB.assertLock(mode, nullptr, nullptr); }

enum { kExclusive = CIA_LOCK_EXCLUSIVE, kShared = CIA_LOCK_SHARED, kAny = CIA_LOCK_ANY };

}  // namespace access_detail

// A handle operation asserts the agent lock it needs, then forwards.
#define READ(expr) \
  access_detail::AssertLock(access_detail::kShared); \
  return expr
#define WRITE(expr) \
  access_detail::AssertLock(access_detail::kExclusive); \
  return expr
