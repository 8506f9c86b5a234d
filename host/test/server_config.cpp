/*
 * Reads the attribute through a directory client context: connect, log in as the server, resolve
 * the server's own name, authenticate, then fetch values in batches. Each step runs only while rc
 * is 0, so the first error is kept for the check at the end.
 */
#include "server_config.h"

#include <gtest/gtest.h>

#include "tree/dslogin.h"
#include "tree/tkc.h"

std::vector<ConfigValue> ReadServerConfig() {
  std::vector<ConfigValue> values;
  int32_t c = TKC_NO_CONTEXT;
  uint16_t name[257];
  const std::u16string attribute = u"tulvaneConfig";
  TKCReadRequest request{reinterpret_cast<const uint16_t*>(attribute.c_str()), 0, 0};
  int rc = TKCCreateContext(nullptr, &c);
  if (rc == 0) rc = TKCConnectToReferral(c, 0, nullptr);
  if (rc == 0) rc = DDSLoginAsServer(c);
  if (rc == 0) rc = TKCGetServerName(c, name, sizeof name, nullptr, 0);
  if (rc == 0) rc = TKCResolveName(c, TKC_RESOLVE_READ, name);
  if (rc == 0) rc = TKCAuthenticateConnection(c);
  std::vector<char> buffer(8192);
  // count starts at 1 only to enter the loop; a batch of no items or an error ends it.
  for (uint32_t count = 1; rc == 0 && count > 0;) {
    rc = TKCReadToBuffer(c, &request, TKC_READ_VALUES, 4096, buffer.size(), buffer.data(), &count);
    auto* items = reinterpret_cast<const TKCReadItem*>(buffer.data());
    for (uint32_t i = 0; rc == 0 && i < count; ++i) {
      values.push_back({std::string(static_cast<const char*>(items[i].value), items[i].length),
                        items[i].seconds, items[i].event});
    }
  }
  EXPECT_TRUE(rc == 0 || rc == TKC_ERR_NO_SUCH_ATTRIBUTE) << rc;
  // Reached after failed steps too, so the context is not left behind.
  TKCFreeContext(c);
  return values;
}
