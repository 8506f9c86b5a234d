// The wire form of names and attribute values in directory protocol
// packets, and their translation to and from the local store's form.
//
// Entry IDs are local to a server, so a packet carries names instead:
//   name of an entry   its dotted full name, leaf first, up to and with the
//                      tree root ("CN=srv.O=org.T=TREE"); untyped on
//                      request ("srv.org.TREE"). A reserved ID (0xFF000000
//                      and above) is written "[FF000003]" (eight upper-case
//                      hex digits); a schema definition by its name.
//   a value            a data field (wire.h: 32-bit byte count, the bytes)
//                      whose bytes are the stored form (value_syntax.h),
//                      except for the syntaxes that hold IDs, where each ID
//                      becomes a name (UTF-16 text with its terminator):
//     1 distinguished name   name
//     25 typed name          level, interval, name
//     16 replica pointer     server name as a counted text (32-bit byte
//                            count with the terminator, then the text),
//                            zeros to a 4-byte boundary, type word,
//                            replica number, the referral as stored (its
//                            count always there: 0 for a server without
//                            addresses, treestore/ring.h), zeros to
//                            a 4-byte boundary, remote root ID, then what
//                            the stored value holds past its referral;
//                            boundaries count from the value's first byte
//     23 back link           remote ID, server name
//     17 object ACL          privileges, protected attribute name, trustee name
//                            (stored trustee, attribute, privileges)
//     20 class name          class name
//     26 hold                amount, name
//     15 path                name space, volume name, path text
//
// Reading resolves names in the store (Entries::resolve); with
// kCreateNames a name the store lacks becomes external references
// (partition 2, no class) for its missing components.
//
// Only the store is touched: the caller serialises its use (the agent's
// mutex, a server's lock) and holds what its own rules ask for writes (the
// agent slots: the exclusive agent lock). A server's verb handlers can use
// these on their own store.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "treestore/store.h"

namespace treeagent {

// Reading flag: make external references for names the store lacks.
inline constexpr uint32_t kCreateNames = 0x1;

// The wire name of an ID (entries, schema definitions, reserved IDs).
int WireNameOf(treestore::Store& store, uint32_t id, bool typed, std::u16string* name);
// The local entry ID a wire name names (reserved "[...]" forms included).
// kNoSuchEntry when missing and not created.
int EntryOfWireName(treestore::Store& store, const std::u16string& name, uint32_t flags,
                    uint32_t* id);
// The attribute or class definition a wire name names.
int DefinitionOfWireName(treestore::Store& store, bool isClass, const std::u16string& name,
                         uint32_t* id);

// A Replica value's wire form taken apart, its server by name: what a
// reader needs without the store (the server may be of another tree).
// `referral` is the referral as read, its count included; written, no bytes
// stand for a server without addresses (count 0). `tail` holds what the
// stored value carries past its referral (padding).
struct WireReplica {
  std::u16string server;
  uint32_t typeWord = 0, number = 0, remote = 0;
  std::vector<uint8_t> referral, tail;
};
// kValueData for a referral that is not one whole referral.
int EncodeWireReplica(const WireReplica& r, std::vector<uint8_t>* wire);
// DS_ERR_BAD_REPLY for a value cut short or malformed.
int DecodeWireReplica(const uint8_t* wire, size_t size, WireReplica* r);

// Stored value of `attr` -> the bytes of its wire data field.
int EncodeValue(treestore::Store& store, uint32_t attr, const uint8_t* data, size_t size,
                std::vector<uint8_t>* wire);
// The bytes of a wire data field -> the stored value of `attr`. The field
// must be used up exactly (DS_ERR_INVALID otherwise); a field too short is
// DS_ERR_BAD_REPLY.
int DecodeValue(treestore::Store& store, uint32_t attr, const uint8_t* wire, size_t size,
                uint32_t flags, std::vector<uint8_t>* data);

}  // namespace treeagent
