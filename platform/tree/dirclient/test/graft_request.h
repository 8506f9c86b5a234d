// A graft request as the grafting server's tool writes it: the grafted root's
// replica value and its server's key read from that server's store, the root
// placed where it will stand (under the target's container, with its new
// name) in a transaction that is then aborted, so that the agent writes the
// names as they will be.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "tree/cia.h"
#include "tree/protocol.h"
#include "tree/wire.h"
#include "treestore/status.h"
#include "treestore/store.h"
#include "treestore/values.h"

namespace graftrequest {

struct Graft {
  uint32_t root = 0;    // the grafted tree's root, on its own server
  uint32_t server = 0;  // that server's entry
  std::u16string containerName;  // the target's container, by name
  uint32_t container = 0;        // and by its ID on the target
  std::u16string rdn;            // the root's name below the container
};

inline void Write(CIAStructure* cia, treestore::Store& source, const Graft& g, std::string* out) {
  ASSERT_EQ(cia->beginLock(CIA_LOCK_SHARED, 0, 0), 0);
  const uint32_t replicaAttr = cia->nickNameToID(94), keyAttr = cia->nickNameToID(90);
  ASSERT_EQ(cia->endLock(), 0);
  treestore::ValueRecord replica, key;
  ASSERT_EQ(treestore::Values(source).firstOf(g.root, replicaAttr, &replica), treestore::kOk);
  ASSERT_EQ(treestore::Values(source).firstOf(g.server, keyAttr, &key), treestore::kOk);

  ASSERT_EQ(cia->beginLock(CIA_LOCK_EXCLUSIVE, 0, 0), 0);
  ASSERT_EQ(cia->beginTransaction(), 0);
  std::vector<char> name(600);
  char* w = name.data();
  std::vector<uint16_t> units(g.containerName.begin(), g.containerName.end());
  units.push_back(0);
  ASSERT_EQ(WPutString(&w, name.data() + name.size(), units.data()), DS_OK);
  const char* r = name.data();
  uint32_t parent = 0;
  ASSERT_EQ(cia->readTemplateName(1, &r, w, &parent), 0);
  const CIAEntryTable& entry = *cia->store->entry;
  CIAHandle root{CIA_KIND_STORE, 0};
  ASSERT_EQ(entry.use(&root, g.root), 0);
  ASSERT_EQ(entry.setParentID(&root, parent), 0);
  ASSERT_EQ(entry.setRDN(&root, U(g.rdn), nullptr), 0);
  entry.free(&root);

  std::vector<char> buf(4096);
  char* at = buf.data();
  char* end = buf.data() + buf.size();
  auto put = [&](int rc) { ASSERT_EQ(rc, DS_OK); };
  put(WPutInt32(&at, end, 1));
  put(WPutInt32(&at, end, TREE_MERGE_GRAFT));
  put(WPutInt32(&at, end, g.container));
  put(cia->writePacketName(128, &at, end, g.root));
  put(WPutAlign32(&at, end, buf.data()));
  put(cia->writePacketValue(136, &at, end, -1, replicaAttr, replica.data.size(), replica.data.data()));
  put(WPutAlign32(&at, end, buf.data()));
  WTimeStamp rc{replica.cts.seconds, replica.cts.replica, replica.cts.event};
  put(WPutTimeStamp(&at, end, &rc));
  put(WPutAlign32(&at, end, buf.data()));
  put(cia->writePacketName(128, &at, end, g.server));
  put(WPutAlign32(&at, end, buf.data()));
  put(cia->writePacketValue(128, &at, end, -1, keyAttr, key.data.size(), key.data.data()));
  put(WPutAlign32(&at, end, buf.data()));
  WTimeStamp kc{key.cts.seconds, key.cts.replica, key.cts.event};
  put(WPutTimeStamp(&at, end, &kc));
  put(WPutInt32(&at, end, TREE_GRAFT_END));
  out->assign(buf.data(), at);
  ASSERT_EQ(cia->abortTransaction(0), 0);
  ASSERT_EQ(cia->endLock(), 0);
}

}  // namespace graftrequest
