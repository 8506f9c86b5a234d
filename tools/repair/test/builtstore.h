// The sample network's local store A for programs whose cases change it:
// each case starts from a copy of A's data directory as the network built
// it, and finds its entries by name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mendtest {

// Closes A's agent, puts back the copy taken at the first call, opens it
// again (gtest assertions).
void StartFromTheBuiltDirectory();
// The tool's agent login at an interface version (null: the agent's own):
// mnlAcquireCIALock's result.
int LoginAtVersion(const char* version);
// What IdOfName gives for a name no entry has.
inline constexpr uint32_t kNoEntry = 0xFFFFFFFFu;
// The entry of a full dotted name below the top, or kNoEntry.
uint32_t IdOfName(const std::u16string& name);
// A name below the sample tree's root.
std::u16string Tree(const std::u16string& name);
// That full name as the damage call takes it.
std::string Full(const std::u16string& name);
// The entry's present values of the attribute of a nickname, as bytes
// (takes and gives back the shared lock).
std::vector<std::vector<uint8_t>> PresentValues(uint32_t id, unsigned nickname);
// Whether a present value of the attribute (of any attribute for 0) of the
// entry holds `id` as its first word.
bool HoldsID(uint32_t entryID, uint32_t attribute, uint32_t id);

}  // namespace mendtest
