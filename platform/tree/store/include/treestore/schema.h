// Schema definitions, kept as entries of the schema partition.
//
// An attribute definition is an entry of class kClassAttributeDef under the
// attribute definitions container, a class definition one of class
// kClassClassDef under the class definitions container. The entry's relative
// name is the definition's name, its subordinate-count field its nickname
// (0 to 247; kNoNickname stored as 0xFFFFFFFF), and its first value (attribute
// kAttrDefinition) the packed definition:
//
//   attribute (48 bytes): words 0-7 encoded object identifier (32 bytes),
//     word 8 flags, word 9 syntax, word 10 lower limit, word 11 upper limit
//   class: words 0-7 identifier, word 8 flags, word 9 number of default ACL
//     templates, words 10-14 the number of IDs in each rule (superclasses,
//     containment, naming, mandatory, optional), from word 15 the templates
//     (3 words each: trustee, attribute, privileges), then the rule ID arrays
//
// The definition ID is the entry's ID. Decoders check every count against the
// value's size and report kInconsistent for a damaged definition.
//
// Thread-safety: as Store (one thread at a time per Store). The Encode/Decode
// functions are pure and thread-safe.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "treestore/store.h"

namespace treestore {

inline constexpr int32_t kNoNickname = -1;

enum RuleType { kRuleSuper = 0, kRuleContainment = 1, kRuleNaming = 2, kRuleMandatory = 3,
                kRuleOptional = 4, kRuleCount = 5 };

struct AclTemplate {
  uint32_t trustee = 0, attr = 0, privileges = 0;
  bool operator==(const AclTemplate&) const = default;
};

struct AttributeDef {
  uint32_t id = 0;
  std::u16string name;
  int32_t nickname = kNoNickname;
  uint32_t flags = 0, syntax = 0, lower = 0, upper = 0;
  std::array<uint8_t, 32> oid{};
};

struct ClassDef {
  uint32_t id = 0;
  std::u16string name;
  int32_t nickname = kNoNickname;
  uint32_t flags = 0;
  std::array<uint8_t, 32> oid{};
  std::array<std::vector<uint32_t>, kRuleCount> rules;
  std::vector<AclTemplate> templates;
};

std::vector<uint8_t> EncodeAttributeDef(const AttributeDef& def);
int DecodeAttributeDef(const uint8_t* data, size_t size, AttributeDef* def);
std::vector<uint8_t> EncodeClassDef(const ClassDef& def);
int DecodeClassDef(const uint8_t* data, size_t size, ClassDef* def);

class Schema {
 public:
  explicit Schema(Store& store) : store_(store) {}

  // Creates a definition; fills def->id. kEntryExists for a name or nickname
  // already defined; kInvalidParameter for a nickname outside 0 to 247.
  int createAttribute(AttributeDef* def);
  int createClass(ClassDef* def);
  // Rewrites the packed value (and the name) of an existing definition.
  int updateAttribute(const AttributeDef& def);
  int updateClass(const ClassDef& def);
  // Removes a definition; kSchemaInUse when values of the attribute or
  // entries of the class exist.
  int remove(uint32_t id);
  int inUse(uint32_t id, bool* used);

  int findByName(bool isClass, std::u16string_view name, uint32_t* id);
  // Inside a transaction its answers are kept on the connection until a row
  // of it changes or a transaction boundary passes (src/db.h).
  int findByNickname(int32_t nickname, uint32_t* id);
  // Is `id` a class (true) or attribute (false) definition? kNoSuchEntry otherwise.
  int kindOf(uint32_t id, bool* isClass);
  int readAttribute(uint32_t id, AttributeDef* def);
  int readClass(uint32_t id, ClassDef* def);
  int attributeSyntax(uint32_t attr, uint32_t* syntax);  // kNoSuchAttribute when undefined
  // The syntax and the nickname (kNoNickname when it has none).
  int attributeSyntax(uint32_t attr, uint32_t* syntax, int32_t* nickname);
  // Definition IDs in ID order.
  int list(bool isClass, std::vector<uint32_t>* ids);

  static constexpr int kSchemaInUse = -644;

 private:
  int create(bool isClass, const std::u16string& name, int32_t nickname,
             const std::vector<uint8_t>& packed, uint32_t* id);
  int rewrite(bool isClass, uint32_t id, const std::u16string& name,
              const std::vector<uint8_t>& packed);
  int readPacked(bool isClass, uint32_t id, std::vector<uint8_t>* packed, EntryRecord* e);
  Store& store_;
};

}  // namespace treestore
