// A small network built in the test: the tree "TREE1" with servers A (the
// local one, master of the root partition) and B (read/write replica), and
// the tree "TREE2" with server C (master). Every store holds its tree's
// sample entries and the server objects of its tree, each with its own range
// of entry IDs; the servers have TCP addresses (A 10.0.0.1:524, B
// 10.0.0.2:524) and C a QTX address.
#pragma once
#include <cstdint>
#include <string>

#include "fixture.h"

inline constexpr char kTree1Password[] = "tree1-Secret";
inline constexpr char kTree2Password[] = "tree2-Secret";

inline const std::string kTcpA("\x02\x0c\x0a\x00\x00\x01", 6);  // port 524, then the host
inline const std::string kTcpB("\x02\x0c\x0a\x00\x00\x02", 6);
inline const std::string kQtxC("\x00\x00\x00\x2a\x00\x00\x00\x00\x00\x01\x04\x51", 12);

class NetTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A new context with dot delimiters and no base, connected to `server`
  // through its first address; owned by the fixture.
  int32_t On(int32_t server);
  int32_t Fresh();

  TempDir dir_;
  int32_t a_ = -1, b_ = -1, c_ = -1;
  std::vector<int32_t> contexts_;
};
