// The tree's key: a random tree ID and the secret the servers of the tree
// sign their credentials with, kept as two values of the tree root ("Tree
// ID", "Tree Secret", single-valued octet strings) in every store that holds
// the root, so a sync carries them to each new replica and they stay through
// a rename and a restart. Nobody reads them through a client: they are
// hidden as the password hash is (IsHiddenAttribute).
//
// Thread-safety: as Store.
#pragma once
#include <array>
#include <cstdint>
#include <string_view>

#include "treestore/store.h"

namespace treestore {

inline constexpr char16_t kTreeIdAttribute[] = u"Tree ID";
inline constexpr char16_t kTreeSecretAttribute[] = u"Tree Secret";

struct TreeKey {
  std::array<uint8_t, 16> id{};
  std::array<uint8_t, 32> secret{};
  ~TreeKey();  // wipes the secret
};

// Attributes no client reads, writes or is granted rights to: the password
// hash and the tree's key (names compared without case).
bool IsHiddenAttribute(std::u16string_view name);

// The entry of class "Tree Root" below the top that this store holds (not
// as an external reference); kNoSuchEntry when there is none.
int HeldTreeRoot(Store& store, uint32_t* root);

// Defines both attributes when missing and names them among the optional
// attributes of "Tree Root" (when the class is defined).
int DefineTreeKey(Store& store);
// Draws a new key and writes it as the root's two values (defining them
// first when needed), both with one new
// stamp of the root's partition (a sync keeps the newest pair, so replicas
// that drew their own end with one). Inside the caller's transaction, if any.
int AddTreeKey(Store& store, uint32_t root);
// The root's key: its present values. kNoSuchAttribute when it has none (or
// a damaged one).
int ReadTreeKey(Store& store, uint32_t root, TreeKey* key);

}  // namespace treestore
