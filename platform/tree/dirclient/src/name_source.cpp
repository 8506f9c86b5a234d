// The name service's answers for the simulated servers: a server's host
// name (the value of its object's own relative name) answers with the
// address of its name-service knob when set, else with the addresses it is
// reached by now, so the service follows an address a server was given.
#include "name_source.h"

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../../agent/tree_change.h"
#include "registry.h"
#include "server.h"
#include "tree/codes.h"
#include "tree/nameservice.h"
#include "treestore/names.h"

namespace dirclient {

namespace {

int ServersNameSource(const char* name, uint32_t size, void* buffer, uint32_t* needed) {
  std::u16string host;
  if (!name || treestore::Utf8ToUtf16(name, &host)) return DS_ERR_NO_SUCH_ENTRY;
  // The host name is a relative name's value: its delimiters are escaped,
  // so it never reads as a full name.
  std::u16string value;
  for (char16_t c : host) {
    if (c == u'.' || c == u'=' || c == u'+' || c == u'\\') value.push_back(u'\\');
    value.push_back(c);
  }
  const int32_t handle = FindServerByName(value);
  std::shared_ptr<DirServer> server = handle < 0 ? nullptr : FindServer(handle);
  if (!server) return DS_ERR_NO_SUCH_ENTRY;
  std::vector<std::pair<uint32_t, std::string>> addresses;
  uint32_t type = 0;
  std::string data;
  if (server->nameServiceAddress(&type, &data)) {
    addresses.emplace_back(type, std::move(data));
  } else {
    addresses = ServerAddresses(handle);
  }
  if (addresses.empty()) return DS_ERR_NO_SUCH_ENTRY;
  const std::vector<uint8_t> referral = treeagent::EncodeReferral(addresses);
  *needed = static_cast<uint32_t>(referral.size());
  if (referral.size() > size) return DS_ERR_BUFFER_TOO_SMALL;
  std::memcpy(buffer, referral.data(), referral.size());
  return DS_OK;
}

}  // namespace

void InstallNameSource() { NCSetNameServiceSource(ServersNameSource); }

}  // namespace dirclient
