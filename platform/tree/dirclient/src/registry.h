// The table of simulated servers and the transport to them.
//
// Servers are known by handle; the client keeps handles only and reaches a
// server through Send, which hands the request's bytes to the server and
// gives back the reply's fields. Thread-safe.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "codec.h"
#include "server.h"

namespace dirclient {

int32_t AddServer(std::shared_ptr<DirServer> server);
std::shared_ptr<DirServer> RemoveServer(int32_t handle);
std::shared_ptr<DirServer> FindServer(int32_t handle);

int32_t LocalServer();
void SetLocalServer(int32_t handle);

int AddServerAddress(int32_t handle, uint32_t type, const std::string& address);
// The addresses of a server, in the order added; the local server's are
// those of the local referral, then its own.
std::vector<std::pair<uint32_t, std::string>> ServerAddresses(int32_t handle);
// The server with one of these addresses (type and bytes); with `ipEither`
// an IP address of type 8 also finds one listed under type 9 and the
// reverse. -1 when none.
int32_t ServerForAddress(uint32_t type, const std::string& address, bool ipEither);
// The online server whose typed full name is `name` (names compared as
// SameDN compares them); -1 when none.
int32_t ServerForName(const std::u16string& name);
// The server, on or off, named so: a full name (as ServerForName) or the
// value of its object's own relative name; -1 when none.
int32_t FindServerByName(const std::u16string& name);
// Every online server's handle, in handle order.
std::vector<int32_t> OnlineServers();
// The first server that has one of the referral's addresses (the local
// server also has those of the local referral); -1 when none.
int32_t ServerForReferral(const void* referral);
// An online server holding the tree, other than `except`; -1 when none.
// *off (when given) says whether such a server is known, yet off.
int32_t ServerForTree(const std::u16string& tree, int32_t except, bool* off = nullptr);

// Sends a request (on `connection`, 0 for none). Returns the transport
// failure or the reply's status; *fields holds the fields after the status
// (for DS_ERR_BUFFER_TOO_SMALL, the size the reply needs).
int Send(int32_t server, uint32_t verb, const Bytes& request, Bytes* fields,
         uint32_t connection = 0);

}  // namespace dirclient
