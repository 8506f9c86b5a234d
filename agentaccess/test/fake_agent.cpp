/*
 * Builds the fake agent as a set of global tables whose slots are filled by generated functions.
 * Reset() points the slots at Rec functions; a call through one appends to calls and takes its
 * result from answers. DDSLoginCIA hands out t.cia, whose pointers lead on to the store and
 * name-base tables. Reset() has to run before a login is used, because until then t holds only
 * null pointers. A slot that a test replaces no longer records, and the next Reset() puts the
 * recorder back.
 */
#include "fake_agent.h"

#include <cstddef>
#include <type_traits>

namespace fake {

Tables t;
std::vector<Call> calls;
std::map<std::pair<int, int>, int64_t> answers;
std::vector<int> loginAnswers;
uint32_t agentVersion = 104;

namespace {

template <class A>
uint64_t AsWord(A a) {
  if constexpr (std::is_pointer_v<A>)
    return reinterpret_cast<uintptr_t>(a);
  else if constexpr (std::is_integral_v<A> || std::is_enum_v<A>)
    return static_cast<uint64_t>(a);
  else
    return 0;
}

// Keeps the first two arguments and drops the rest. With fewer than two, the missing words stay 0.
template <class... A>
void Record(int table, int slot, A... a) {
  uint64_t w[2] = {0, 0};
  int i = 0;
  ((i < 2 ? (void)(w[i++] = AsWord(a)) : (void)0), ...);
  calls.push_back(Call{table, slot, w[0], w[1]});
}

template <int Tab, size_t Slot, class F>
struct Rec;
template <int Tab, size_t Slot, class R, class... A>
struct Rec<Tab, Slot, R (*)(A...)> {
  static R fn(A... a) {
    Record(Tab, int(Slot), a...);
    if constexpr (std::is_void_v<R>) {
      return;
    } else if constexpr (std::is_arithmetic_v<R>) {
      auto it = answers.find({Tab, int(Slot)});
      return it == answers.end() ? R{} : static_cast<R>(it->second);
    } else {
      // Pointers, structs and enums come back as an empty value; an entry in answers has no effect
      // on them.
      return R{};
    }
  }
};

}  // namespace

void Reset() {
  calls.clear();
  answers.clear();
  loginAnswers.clear();
  agentVersion = 104;
  t = Tables{};
// The slot number is the member's byte offset divided by 8, which assumes 8-byte function
// pointers: a member at offset 104 is slot 13.
#define FAKE_SLOT(tab, Type, member)                                                    \
  [](Type& table) {                                                                     \
    table.member = &Rec<tab, offsetof(Type, member) / 8, decltype(Type::member)>::fn; \
  }(*reinterpret_cast<Type*>(TableOf(tab)));
  auto TableOf = [](int tab) -> void* {
    switch (tab) {
      case kStream: return &t.stream;
      case kStore: return &t.store;
      case kPartition: return &t.partition;
      case kEntry: return &t.entry;
      case kValue: return &t.value;
      case kIterator: return &t.iterator;
      case kResultSet: return &t.resultSet;
      case kSchema: return &t.schema;
      case kNBValue: return &t.nbValue;
      case kNBEntry: return &t.nbEntry;
      default: return &t.cia;
    }
  };
#include "fake_slots.inc"
#undef FAKE_SLOT
  t.smi = SMIStructure{&t.stream, &t.store, &t.partition, &t.entry,
                       &t.value,  &t.iterator, &t.resultSet};
  t.nb = NBStructure{&t.schema, &t.nbValue, &t.nbEntry};
  t.cia.nameBase = &t.nb;
  t.cia.store = &t.smi;
}

std::vector<Call> WithoutAsserts() {
  std::vector<Call> out;
  for (auto& c : calls)
    if (!(c.table == kStore && c.slot == 13)) out.push_back(c);
  return out;
}

int Count(int table, int slot) {
  int n = 0;
  for (auto& c : calls) n += c.table == table && c.slot == slot;
  return n;
}

}  // namespace fake

// The agent's login, answered by the fake.
extern "C" int DDSLoginCIA(uint32_t key, uint32_t version, const void*, uint32_t* registered,
                           CIAStructure** table) {
  fake::calls.push_back(fake::Call{fake::kCIA, fake::kLoginSlot, key, version});
  int answer = 0;
  if (!fake::loginAnswers.empty()) {
    answer = fake::loginAnswers.front();
    fake::loginAnswers.erase(fake::loginAnswers.begin());
  }
  // A version mismatch still hands out version and table; other nonzero answers leave both outputs
  // untouched.
  if (answer == 0 || answer == CIA_VERSION_MISMATCH) {
    *registered = fake::agentVersion;
    *table = &fake::t.cia;
  }
  return answer;
}
