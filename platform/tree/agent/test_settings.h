// Test settings of the local agent, read at each open of the agent (so a
// test sets them, then opens): what a tool sees of an agent other than
// this one without building that agent.
//
//   q7r.test.agent.version    slot 34's answer (the agent's version),
//                             instead of the local server's version
//   q7r.test.agent.nicknames  slot 69's answer (the count of nicknames the
//                             built-in schema defines), instead of the count
//                             the schema holds
//   q7r.test.agent.schema683  slot 60 answers -683 (an interface version it
//                             does not take) this many times after the open,
//                             then as usual
//   q7r.test.agent.roottype   the replica type the partition record of the
//                             tree root's partition reports (partition table
//                             slot "type"); its stored type stays
//   q7r.test.agent.valuewritefail
//                             the value write (flags, time stamp, data,
//                             stream creation, purge, insert) of this number
//                             after the open answers -786 and writes nothing;
//                             the others write as usual
//   q7r.test.agent.definitionwritefail
//                             the definition write (slots 23 and 25: an
//                             attribute or class definition created or
//                             rewritten) of this number after the open
//                             answers -786 and writes nothing
//   q7r.test.agent.externalfail
//                             slot 21 (an entry made an external reference)
//                             of this call number after the open answers -786
//                             and changes nothing
//   q7r.test.agent.unreadable the values of the entry of this ID cannot be
//                             read: positioning a value handle on one
//                             answers -786
//   q7r.test.agent.identityfail
//                             slot 72 (renew the identity) answers -786 (the
//                             store's identity cannot be read) this many times
//                             after the open, reading nothing, then as usual
//
// A value that is not a number (within 0..0xFFFFFFFF; the type 0..255) is
// logged and left out. Thread-safe.
#pragma once
#include <cstdint>
#include <optional>

namespace treeagent {

struct TestSettings {
  std::optional<uint32_t> version;
  std::optional<int> nicknames;
  std::optional<uint32_t> rootType;
  uint32_t schemaRefusals = 0;
  uint32_t identityFailures = 0;
  uint32_t valueWriteFailsAt = 0;  // 0: none
  uint32_t definitionWriteFailsAt = 0;  // 0: none
  uint32_t externalFailsAt = 0;  // 0: none
  std::optional<uint32_t> unreadable;
};

// Reads the settings (at the agent's open).
void LoadTestSettings();
TestSettings CurrentTestSettings();
// True (and one fewer left) while slot 60 still has refusals to give.
bool TakeSchemaRefusal();
// -786 (and one fewer left) while slot 72 still has failures to give, else 0.
int TakeIdentityFailure();
// -786 when this value write is the one that must fail, else 0.
int TakeValueWriteFailure();
// -786 when this definition write is the one that must fail, else 0.
int TakeDefinitionWriteFailure();
// -786 when this call of slot 21 is the one that must fail, else 0.
int TakeExternalReferenceFailure();
// -786 when the values of `entry` are set to be unreadable, else 0.
int ValueReadFailure(uint32_t entry);
// One more call of an interface slot that tests count (DDSTestSlotCalls).
void CountSlotCall(uint32_t slot);
// The mode a packet slot (93, 95, 97) was last called with
// (DDSTestLastSlotMode).
void NoteSlotMode(uint32_t slot, int mode);

}  // namespace treeagent
