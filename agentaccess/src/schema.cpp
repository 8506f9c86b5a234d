// SchemaH: a handle on one definition of the name-base schema table.
#include "agentaccess/schema.h"

#include "forward.h"
#include "tree/dsutil.h"

namespace {
using access_detail::Fwd;
using access_detail::SchemaT;
}  // namespace
using T = CIASchemaTable;

// Wraps a position in the schema table, held in h_. Calls that set or release the position pass
// the address of h_, while queries pass its value and leave it alone. The destructor releases the
// position through unuse(), so a handle needs no explicit release.
SchemaH::SchemaH(const SchemaH& src) { Fwd(SchemaT(), &T::duplicate, &h_, src.h_); }
SchemaH& SchemaH::operator=(const SchemaH& src) {
  Fwd(SchemaT(), &T::assign, &h_, src.h_);
  return *this;
}
SchemaH::~SchemaH() { unuse(); }

int SchemaH::use(unsigned int id) { return Fwd(SchemaT(), &T::use, &h_, id); }
int SchemaH::use(bool isClass, const unsigned short* name) {
  return Fwd(SchemaT(), &T::useName, &h_, isClass, name);
}
int SchemaH::useNN(int nickname) { return Fwd(SchemaT(), &T::useNN, &h_, nickname); }
void SchemaH::unuse() { Fwd(SchemaT(), &T::unuse, &h_); }
unsigned int SchemaH::id() { return Fwd(SchemaT(), &T::id, h_); }
// With no schema table the answer is -1, chosen here instead of being left to Fwd.
int SchemaH::nickName() { return SchemaT() ? SchemaT()->nickName(h_) : -1; }
unsigned int SchemaH::flags() { return Fwd(SchemaT(), &T::flags, h_); }
unsigned int SchemaH::syntax() { return Fwd(SchemaT(), &T::syntax, h_); }
unsigned int SchemaH::lower() { return Fwd(SchemaT(), &T::lower, h_); }
unsigned int SchemaH::upper() { return Fwd(SchemaT(), &T::upper, h_); }
int SchemaH::getName(unsigned short* buffer, unsigned int units) {
  return Fwd(SchemaT(), &T::getName, h_, buffer, units);
}
// The local length gives the table a valid address even when used is null, and *used becomes 0 if
// the table writes nothing there.
int SchemaH::getOID(unsigned char* buffer, unsigned int size, unsigned int* used) {
  unsigned int length = 0;
  int st = Fwd(SchemaT(), &T::getOID, h_, buffer, size, &length);
  if (used) *used = length;
  return st;
}
// The cursor goes by address so that the table can move the caller's pointer; limit goes by value.
int SchemaH::wPutName(char*& cursor, char* limit) {
  return Fwd(SchemaT(), &T::wPutName, h_, &cursor, limit);
}
unsigned int SchemaH::ruleBaseCount(RULE_TYPE rule) {
  return Fwd(SchemaT(), &T::ruleBaseCount, h_, rule);
}
unsigned int SchemaH::ruleTotalCount(RULE_TYPE rule) {
  return Fwd(SchemaT(), &T::ruleTotalCount, h_, rule);
}
unsigned int SchemaH::templateBaseCount() { return Fwd(SchemaT(), &T::templateBaseCount, h_); }
unsigned int SchemaH::templateTotalCount() { return Fwd(SchemaT(), &T::templateTotalCount, h_); }
unsigned int SchemaH::ruleID(RULE_TYPE rule, unsigned int n) {
  return Fwd(SchemaT(), &T::ruleID, h_, rule, n);
}
int SchemaH::isIDInRule(RULE_TYPE rule, unsigned int id, bool base) {
  return Fwd(SchemaT(), &T::isIDInRule, h_, rule, id, base);
}
int SchemaH::addRuleIDsToList(RULE_TYPE rule, unsigned int*& list, bool base) {
  // ruleID() takes no base flag, so the base IDs have to come first in the numbering. With 2 base
  // IDs out of 5, base reads indexes 0 and 1 and the total reads 0 to 4.
  unsigned int n = base ? ruleBaseCount(rule) : ruleTotalCount(rule);
  for (unsigned int i = 0; i < n; ++i)
    if (int st = AddIDToList(ruleID(rule, i), &list)) return st;
  return 0;
}
// The result is a structure with no room for a status, so a missing table shows as 0xFFFFFFFF in
// the first field and zero in the others.
DSACL SchemaH::aclTemplate(unsigned int n) {
  if (!SchemaT()) return DSACL{0xFFFFFFFFu, 0, 0};
  return SchemaT()->aclTemplate(h_, n);
}

// From here on the calls concern the table and do not use h_, so they neither need nor change the
// handle's position. The two begin calls and endTransaction return a status the caller can test;
// flushing, endLock and abortTransaction report nothing.
void SchemaH::flushAll() { Fwd(SchemaT(), &T::flushAll); }
void SchemaH::flush(unsigned int id) { Fwd(SchemaT(), &T::flush, id); }
int SchemaH::beginLock() { return Fwd(SchemaT(), &T::beginLock); }
void SchemaH::endLock() { Fwd(SchemaT(), &T::endLock); }
int SchemaH::beginTransaction() { return Fwd(SchemaT(), &T::beginTransaction); }
int SchemaH::endTransaction() { return Fwd(SchemaT(), &T::endTransaction); }
void SchemaH::abortTransaction() { Fwd(SchemaT(), &T::abortTransaction); }
