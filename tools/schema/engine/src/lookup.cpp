// Finding definitions by name or schema nickname.
#include "agentaccess/helpers.h"
#include "frame.h"

namespace {
using engine_detail::KnownNicknames;
using engine_detail::kNotFound;
using engine_detail::U;

// Resolves a definition to its ID, by nickname when one is given and otherwise by name, and
// answers kNotFound for whatever goes wrong. Attribute and class lookups go straight to
// FindDefinition, which refuses nicknames from kBuiltInNicknames up before it takes the lock. The
// rule lookup first derives from the rule whether a class or an attribute is meant.
unsigned FindDefinition(bool isClass, const unsigned short* name, unsigned nickname) {
  if (nickname != kNoNick && nickname >= unsigned(kBuiltInNicknames)) return kNotFound;
  if (nickname == kNoNick && !name) return kNotFound;
  if (SetLock()) return kNotFound;
  SchemaH def;
  int st = nickname == kNoNick ? def.use(isClass, name) : def.use(NNID(int(nickname)));
  unsigned id = st ? kNotFound : def.id();
  ClrLock();
  return id;
}

// The name a change table gives a nickname the agent does not define.
const char16_t* TableName(bool isClass, unsigned nickname) {
  if (isClass) {
    for (const CLASSCHANGE* r = cTable; r->operation != kClassEnd; ++r)
      if (unsigned(r->nickname) == nickname) return r->name;
  } else {
    for (const ATTRCHANGE* r = attrTable; r->operation != kAttrEnd; ++r)
      if (unsigned(r->nickname) == nickname) return r->name;
  }
  return nullptr;
}

}  // namespace

unsigned int GetAttributeID(const unsigned short* name, unsigned int nickname) {
  return FindDefinition(false, name, nickname);
}

unsigned int GetClassID(const unsigned short* name, unsigned int nickname) {
  return FindDefinition(true, name, nickname);
}

unsigned int GetRuleID(const unsigned short* name, RULE_TYPE rule, unsigned int nickname) {
  if (unsigned(rule) > RULE_OPTIONAL) return kNotFound;
  bool isClass = rule == RULE_SUPER_CLASSES || rule == RULE_CONTAINMENT;
  if (nickname != kNoNick) {
    int known = KnownNicknames();
    // Nicknames count up from 0, so one at or past the count is not defined in the agent. With a
    // count of 205, attribute nickname 212 is found in attrTable as creatorsname and looked up by
    // that name.
    if (known >= 0 && nickname >= unsigned(known)) {
      if (const char16_t* tableName = TableName(isClass, nickname))
        return FindDefinition(isClass, U(tableName), kNoNick);
    }
  }
  if (SetLock()) return kNotFound;
  SchemaH def;
  int st = nickname == kNoNick && name ? def.use(isClass, name) : def.use(NNID(int(nickname)));
  unsigned id = st ? kNotFound : def.id();
  ClrLock();
  return id;
}
