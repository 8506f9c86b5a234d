// A fake directory server for the engine's tests: a live database of known
// bytes, its own backup stream (magic, lengths, checksum), incrementals of
// the changes since the last backup, roll-forward logs, and a restore that
// stages what it reads and replaces the live bytes only when all of it was
// verified. It defines the DDSBkr interface, the directory client calls and
// GetParam, which the engine resolves in this process.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace fake {

constexpr int kStreamDamaged = -6018;  // the fake's own "bad stream" code

struct Partition {
  std::string name;
  uint32_t seconds;
  uint16_t replica;
  uint16_t event;
  uint32_t typeAndState;
};

struct Directory {
  std::vector<uint8_t> live;
  uint64_t nextIncrementalId = 0x10;
  uint32_t currentLog = 1;
  std::string rflDirectory;
  bool rflOn = false;
  bool streamsOn = false;
  uint32_t minimumRfl = 100000;
  uint32_t maximumRfl = 10000000;
  uint32_t pieceSize = 1 << 20;
  uint32_t readSize = 256 * 1024;
  std::string serverName = "srv1";
  std::vector<Partition> partitions;
  std::map<std::string, std::string> params;
  // Changes since the last backup: offset -> bytes, in order.
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> pending;
  // Log records of the current log file (rewritten whole on each change).
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> logRecords;
  std::vector<uint64_t> setFlagsCalls;
  std::vector<uint32_t> backupFlags, restoreFlags;
  uint32_t lastRflLimits[2] = {0, 0};
  int rollCount = 0;
  // Test hooks: before each piece written / each piece read.
  std::function<void(int piece)> onWrite;
  std::function<void(int piece)> onRead;
  int clientError = 0;  // what TKCCreateContext answers
  int backupError = 0;  // what a backup answers after its last piece
  int restoreError = 0;  // what a restore answers after its verification
};

Directory& Dir();
void Reset(size_t size);
// Changes live bytes at offset; recorded for the next incremental and, when
// logging is on, in the current roll-forward log.
void Change(uint64_t offset, const std::string& bytes);

}  // namespace fake
