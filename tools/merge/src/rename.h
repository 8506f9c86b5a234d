// Renaming the tree from the server that holds the master replica of its
// root's partition, and telling every other server of the tree its new
// name. Every refusal and failure is reported and ends the client's
// exchange once; the local rename is one name-base transaction under the
// agent's exclusive lock.
//
// Thread-safety: the rename worker only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tool.h"

namespace graftkit {

// The checks before a rename: 0 when the tree can be renamed to `newName`;
// -1 when refused (reported and ended). `context` is the client's login.
int prepareForRenameTree(const char* newName, int32_t* context, publishMsg* channel);
// The rename: -1 when the outcome was reported and ended, else a code for
// the worker to report.
int CmnDoRename(const char* newName, int32_t* context, publishMsg* channel);
// Tells the servers of `serverIDs` (0: a server without an address,
// skipped) the new name, through the next of `addressCount` addresses each
// (and the connection opened to it beforehand, when `contexts` has one).
// The servers not told (unreachable, or after the module's end) are named
// in message 768: they stay owed, and the rounds tell them.
int CmnTellServersNewTreeName(publishMsg* channel, const uint32_t* serverIDs,
                              uint32_t addressCount, char* const* addresses,
                              const uint16_t* newName, const int32_t* contexts = nullptr);
// Verb 70 to the server of `referral`: the form naming this server first,
// the older forms with the name itself while it answers -683. On
// `connected` when given (it stays the caller's), else on an agent context
// connected and authenticated here. The server's last answer.
int TellServerNewTreeName(const char* referral, const uint16_t* newName,
                          int32_t connected = -1);
// A connection to each of `count` servers, authenticated as this server
// (-1 where that failed); CloseAnnouncements frees them.
std::vector<int32_t> OpenAnnouncements(char* const* addresses, uint32_t count);
void CloseAnnouncements(const std::vector<int32_t>& contexts);
// The change to `newName` owed to each of `count` servers, kept in the
// local store before the change; what a server is told leaves it, and the
// rounds tell the others after a stop or a crash. TakeBackNewTreeName takes
// back what it added when the change did not happen (an earlier
// operation's debts stay). 0 or the store's code.
int OweNewTreeName(const uint16_t* newName, char* const* addresses, uint32_t count);
int TakeBackNewTreeName(const uint16_t* newName, char* const* addresses, uint32_t count);
// The names of the `missing` servers without an address (their IDs at the
// back of `addresses`, of `count`), separated by ", ".
std::u16string NamesOfServersWithoutAddress(publishMsg& channel, char* const* addresses,
                                            uint32_t count, uint32_t missing);
// Frees what discovery handed out: the referrals, their array, the IDs.
void FreeServerAddresses(uint32_t* ids, char** addresses, uint32_t found);

}  // namespace graftkit
