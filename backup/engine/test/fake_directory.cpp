/*
 * Everything here works on one global state, which tests set up through Reset, Change and the
 * fields of Dir(), and which the engine reaches through the C functions at the end. A backup
 * serializes the live bytes or the pending changes into a sealed stream and hands it to the engine
 * in pieces. A restore pulls streams back through the engine's callback in a fixed order: full
 * database, incrementals, then logs. Each stream carries the numbers that say which incremental
 * and which log come next. Several calls only record their arguments for a test to inspect.
 */
#include "fake_directory.h"

#include <cstdio>
#include <cstring>
#include <fstream>

#include "tree/dsbackup.h"
#include "tree/dslogin.h"
#include "tree/params.h"

namespace fake {
namespace {

Directory g_dir;

// Takes a length so that Sealed can hash a stream without its last eight bytes, where the stored
// sum lies. The product wraps modulo 2^64, and the result depends on the order of the bytes.
uint64_t Fnv(const std::vector<uint8_t>& data, size_t length) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < length; ++i) h = (h ^ data[i]) * 1099511628211ull;
  return h;
}

// Appends the value's raw bytes in host order. Callers name T explicitly, because its size fixes
// the field's width in the stream and must match the Get that reads it.
template <typename T>
void Put(std::vector<uint8_t>* out, T value) {
  const auto* p = reinterpret_cast<const uint8_t*>(&value);
  out->insert(out->end(), p, p + sizeof value);
}

template <typename T>
bool Get(const std::vector<uint8_t>& in, size_t* at, T* value) {
  // Comparing by subtraction, after the size test, cannot overflow. In a 24-byte input an 8-byte
  // value at 16 fits and one at 17 fails; on failure the position and the value stay unchanged.
  if (in.size() < sizeof(T) || *at > in.size() - sizeof(T)) return false;
  std::memcpy(value, in.data() + *at, sizeof(T));
  *at += sizeof(T);
  return true;
}

using Records = std::vector<std::pair<uint64_t, std::vector<uint8_t>>>;

// One record of 3 bytes takes 19: a 4-byte count, an 8-byte offset, a 4-byte length and the data.
void PutRecords(std::vector<uint8_t>* out, const Records& records) {
  Put<uint32_t>(out, static_cast<uint32_t>(records.size()));
  for (const auto& r : records) {
    Put<uint64_t>(out, r.first);
    Put<uint32_t>(out, static_cast<uint32_t>(r.second.size()));
    out->insert(out->end(), r.second.begin(), r.second.end());
  }
}

// Records are appended as they are read, so a failure can leave the first ones in the list. The
// restore returns on that error before it applies any.
bool GetRecords(const std::vector<uint8_t>& in, size_t* at, size_t end, Records* records) {
  uint32_t count = 0;
  if (!Get(in, at, &count)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t offset = 0;
    uint32_t length = 0;
    if (!Get(in, at, &offset) || !Get(in, at, &length) || length > end - *at) return false;
    records->emplace_back(offset, std::vector<uint8_t>(in.begin() + *at, in.begin() + *at + length));
    *at += length;
  }
  return true;
}

// The sum is computed before it is appended, so it does not cover itself. Sealing must come last,
// since Sealed expects the sum in the final eight bytes.
void Seal(std::vector<uint8_t>* stream) { Put<uint64_t>(stream, Fnv(*stream, stream->size())); }

bool Sealed(const std::vector<uint8_t>& stream) {
  // Must precede the subtractions below, which would wrap on a stream shorter than eight bytes.
  if (stream.size() < 24) return false;
  uint64_t sum = 0;
  std::memcpy(&sum, stream.data() + stream.size() - 8, 8);
  return sum == Fnv(stream, stream.size() - 8);
}

// The file is replaced whole because the count at its front and the sum at its end change with
// each record. Log 26 becomes "/0000001a.log"; without a log directory nothing is written.
void WriteLogFile() {
  if (g_dir.rflDirectory.empty()) return;
  std::vector<uint8_t> data = {'F', 'R', 'L', '1'};
  PutRecords(&data, g_dir.logRecords);
  Seal(&data);
  char name[32];
  std::snprintf(name, sizeof name, "/%08x.log", g_dir.currentLog);
  std::ofstream(g_dir.rflDirectory + name, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

void Apply(std::vector<uint8_t>* db, const Records& records) {
  for (const auto& r : records) {
    // A record past the end grows the database, with zeros in any gap: 3 bytes at offset 10 turn 8
    // bytes into 13. Where records overlap, the later one wins.
    if (r.first + r.second.size() > db->size()) db->resize(r.first + r.second.size());
    std::memcpy(db->data() + r.first, r.second.data(), r.second.size());
  }
}

// Reads one whole stream through the engine's restore callback.
int ReadStream(DDSBkrRestoreFunc restore, void* context, std::vector<uint8_t>* out, int* pieces) {
  // The first read asks for 16 bytes into this buffer, so readSize must be at least 16.
  std::vector<uint8_t> buffer(g_dir.readSize);
  uint64_t length = 0;
  // The head first, as a 16-byte read.
  for (uint64_t want = 16;; want = g_dir.readSize) {
    // The counter belongs to the caller and runs on across all streams of one restore, so a hook
    // can pick a read in a later stream.
    if (g_dir.onRead) g_dir.onRead((*pieces)++);
    BkrRestoreRequest r{buffer.data(), 0, 0, &length, want, context};
    int rc = restore(DDSBKR_RESTORE_READ, &r);
    if (rc == DDSBKR_END_OF_DATA) return 0;
    if (rc != 0) return rc;
    out->insert(out->end(), buffer.begin(), buffer.begin() + static_cast<long>(length));
    DDSBkrProgress progress{out->size(), 0};
    uint64_t answer = 0;
    BkrRestoreRequest s{&progress, 0, 0, &answer, DDSBKR_STATUS_PROGRESS, context};
    restore(DDSBKR_RESTORE_STATUS, &s);
  }
}

// Parses a sealed stream: head (magic, first log, next incremental ID) and
// body; full streams give the database, incrementals and logs records.
int Parse(const std::vector<uint8_t>& s, const char* magic, uint32_t* firstLog, uint64_t* nextInc,
          std::vector<uint8_t>* db, Records* records) {
  // The seal is checked first: it also guarantees enough bytes for the magic and for the
  // subtraction of the sum.
  if (!Sealed(s) || std::memcmp(s.data(), magic, 4) != 0) return kStreamDamaged;
  size_t at = 4;
  size_t end = s.size() - 8;
  // The second letter of the magic selects the layout, and with it which outputs are used; callers
  // pass null for the others.
  if (magic[1] == 'R') {  // log: no head values
    return GetRecords(s, &at, end, records) && at == end ? 0 : kStreamDamaged;
  }
  if (!Get(s, &at, firstLog) || !Get(s, &at, nextInc)) return kStreamDamaged;
  if (magic[1] == 'D') {
    uint64_t length = 0;
    // The recorded length must match exactly what lies between the head and the sum, so both
    // missing and surplus bytes are refused.
    if (!Get(s, &at, &length) || length != end - at) return kStreamDamaged;
    db->assign(s.begin() + static_cast<long>(at), s.begin() + static_cast<long>(end));
    return 0;
  }
  return GetRecords(s, &at, end, records) && at == end ? 0 : kStreamDamaged;
}

}  // namespace

Directory& Dir() { return g_dir; }

// Only the parameters survive; hooks, forced errors and recorded calls return to their defaults.
// The fixed seed gives the same bytes for the same size, beginning with 0xDC.
void Reset(size_t size) {
  auto params = g_dir.params;
  g_dir = Directory{};
  g_dir.params = params;
  g_dir.live.resize(size);
  uint32_t x = 12345;
  for (auto& b : g_dir.live) {
    x = x * 1103515245u + 12345u;
    // Takes bits 16 to 23, because the lowest bits of such a generator repeat after very few
    // steps.
    b = static_cast<uint8_t>(x >> 16);
  }
  g_dir.partitions = {{"O=Example", 0x5F5E1000, 1, 7, 0x0},
                      {"OU=Sales.O=Example", 0x1A, 2, 3, (13u << 16) | 2}};
}

// The change is always kept for the next incremental, but reaches a log only if logging is on at
// this moment.
void Change(uint64_t offset, const std::string& bytes) {
  std::vector<uint8_t> v(bytes.begin(), bytes.end());
  Apply(&g_dir.live, {{offset, v}});
  g_dir.pending.emplace_back(offset, v);
  if (g_dir.rflOn) {
    g_dir.logRecords.emplace_back(offset, v);
    WriteLogFile();
  }
}

}  // namespace fake

namespace {
using fake::g_dir;
}  // namespace

extern "C" {

int GetParam(const char* name, char* value, size_t size) {
  auto it = g_dir.params.find(name);
  if (it == g_dir.params.end()) return -1;
  // The terminator counts: "srv1" needs a size of 5. An unknown name gives -1 and leaves the
  // buffer untouched, while a short buffer gives -2 and an empty string.
  if (it->second.size() + 1 > size) {
    if (size) value[0] = '\0';
    return -2;
  }
  std::memcpy(value, it->second.c_str(), it->second.size() + 1);
  return 0;
}

int DDSBkrHBackup(uint32_t, uint32_t, uint32_t flags, DDSBkrWriteFunc write, uint64_t context,
                  void*) {
  g_dir.backupFlags.push_back(flags);
  bool incremental = flags & DDSBKR_INCREMENTAL;
  std::vector<uint8_t> stream(incremental ? "FIN1" : "FDB1", (incremental ? "FIN1" : "FDB1") + 4);
  // Changes made after this backup go into the next log, so that is where a restore of this stream
  // starts replaying.
  uint32_t firstLog = g_dir.currentLog + 1;
  // The stream names the incremental that follows it. After a reset a full backup carries 0x10,
  // and the first incremental, which answers to 0x10, carries 0x11.
  uint64_t nextInc = g_dir.nextIncrementalId + (incremental ? 1 : 0);
  fake::Put<uint32_t>(&stream, firstLog);
  fake::Put<uint64_t>(&stream, nextInc);
  if (incremental) {
    fake::PutRecords(&stream, g_dir.pending);
  } else {
    fake::Put<uint64_t>(&stream, g_dir.live.size());
    stream.insert(stream.end(), g_dir.live.begin(), g_dir.live.end());
  }
  fake::Seal(&stream);
  int piece = 0;
  // With the default piece size, a 3 MB database gives 3,145,760 bytes: three pieces of 1 MB and a
  // last one of 32 bytes.
  for (size_t at = 0; at < stream.size(); at += g_dir.pieceSize, ++piece) {
    if (g_dir.onWrite) g_dir.onWrite(piece);
    size_t n = std::min<size_t>(g_dir.pieceSize, stream.size() - at);
    int rc = write(context, static_cast<uint32_t>(n), stream.data() + at);
    if (rc != 0) return rc;
  }
  // This return, like a failed write above, skips the steps below, so the pending changes remain
  // for the next backup.
  if (g_dir.backupError != 0) return g_dir.backupError;
  // A finished backup starts a new log and a new incremental baseline.
  g_dir.pending.clear();
  g_dir.nextIncrementalId = nextInc;
  g_dir.currentLog = firstLog;
  // Cleared before the new log is written, or the old records would be repeated under the new
  // number.
  g_dir.logRecords.clear();
  if (g_dir.rflOn) fake::WriteLogFile();
  return 0;
}

int DDSBkrHRestore(uint32_t, uint32_t flags, DDSBkrRestoreFunc restore, void* context) {
  g_dir.restoreFlags.push_back(flags);
  // No restore asked: the directory only opens.
  if (!(flags & 0x6c2)) return 0;
  // All work goes into this copy. Without the database flag, incrementals and logs are applied
  // over the present live bytes, starting from the current numbers.
  std::vector<uint8_t> staged = g_dir.live;
  uint64_t nextInc = g_dir.nextIncrementalId;
  uint32_t firstLog = g_dir.currentLog;
  uint64_t none = 0;
  int pieces = 0;
  if (flags & DDSBKR_R_RESTORE_DATABASE) {
    BkrRestoreRequest open{nullptr, 0, 0, &none, 0, context};
    int rc = restore(DDSBKR_RESTORE_OPEN_SET, &open);
    std::vector<uint8_t> stream;
    if (rc == 0) rc = fake::ReadStream(restore, context, &stream, &pieces);
    // Close is called even if the open or the read failed, and its result counts only when nothing
    // failed earlier.
    int closed = restore(DDSBKR_RESTORE_CLOSE, &open);
    if (rc == 0) rc = closed;
    if (rc == 0) rc = fake::Parse(stream, "FDB1", &firstLog, &nextInc, &staged, nullptr);
    if (rc != 0) return rc;
  }
  // Each parsed incremental replaces both numbers, so the loop asks for the next ID until none is
  // left. A full backup naming log 2 and an incremental naming log 3 make the replay below start
  // at 3.
  for (;;) {
    BkrRestoreRequest open{nullptr, 0, 0, &none, nextInc, context};
    int rc = restore(DDSBKR_RESTORE_OPEN_INC, &open);
    if (rc == DDSBKR_NO_MORE_FILES) break;
    if (rc != 0) return rc;
    std::vector<uint8_t> stream;
    fake::Records records;
    rc = fake::ReadStream(restore, context, &stream, &pieces);
    restore(DDSBKR_RESTORE_CLOSE, &open);
    if (rc == 0) rc = fake::Parse(stream, "FIN1", &firstLog, &nextInc, nullptr, &records);
    if (rc != 0) return rc;
    fake::Apply(&staged, records);
  }
  for (uint32_t log = firstLog;; ++log) {
    BkrRestoreRequest open{nullptr, 0, 0, &none, log, context};
    int rc = restore(DDSBKR_RESTORE_OPEN_RFL, &open);
    if (rc == DDSBKR_NO_MORE_FILES) break;
    if (rc != 0) return rc;
    std::vector<uint8_t> stream;
    fake::Records records;
    rc = fake::ReadStream(restore, context, &stream, &pieces);
    restore(DDSBKR_RESTORE_CLOSE, &open);
    if (rc == 0) rc = fake::Parse(stream, "FRL1", nullptr, nullptr, nullptr, &records);
    if (rc != 0) return rc;
    fake::Apply(&staged, records);
  }
  static const uint16_t server[] = {'s', 'r', 'v', '1', 0};
  static const uint16_t replica[] = {'O', '=', 'E', 'x', 0};
  DDSBkrVerifyStatus verify{replica, server, nullptr, nullptr, 0, 0, context};
  restore(DDSBKR_RESTORE_VERIFY, &verify);
  if (g_dir.restoreError != 0) return g_dir.restoreError;
  // The only place where a restore touches the live bytes; every earlier return leaves them as
  // they were.
  g_dir.live = staged;
  return 0;
}

int DDSBkrGetInfo(uint32_t, DDSBkrRflInfo* info) {
  info->currentLog = g_dir.currentLog;
  // The guard keeps log 0 from wrapping to the largest 32-bit number.
  info->lastLogNotUsed = g_dir.currentLog > 0 ? g_dir.currentLog - 1 : 0;
  info->minimumSize = g_dir.minimumRfl;
  info->maximumSize = g_dir.maximumRfl;
  info->incrementalId = g_dir.nextIncrementalId;
  if (info->logDirectory && info->logDirectorySize)
    std::snprintf(reinterpret_cast<char*>(info->logDirectory), info->logDirectorySize, "%s",
                  g_dir.rflDirectory.c_str());
  return 0;
}

int DDSBkrGetFlags(uint64_t* flags) {
  *flags = (g_dir.rflOn ? DDSBKR_FLAG_RFL_ON : 0) | (g_dir.streamsOn ? DDSBKR_FLAG_STREAMS_ON : 0);
  return 0;
}

int DDSBkrSetFlags(uint64_t flags, uint32_t) {
  g_dir.setFlagsCalls.push_back(flags);
  // On is handled before off, so a call with both bits ends with off, and one with neither changes
  // nothing.
  if (flags & DDSBKR_FLAG_RFL_ON) g_dir.rflOn = true;
  if (flags & DDSBKR_FLAG_RFL_OFF) g_dir.rflOn = false;
  if (flags & DDSBKR_FLAG_STREAMS_ON) g_dir.streamsOn = true;
  if (flags & DDSBKR_FLAG_STREAMS_OFF) g_dir.streamsOn = false;
  return 0;
}

int DDSBkrSetRflDir(const char* directory) {
  g_dir.rflDirectory = directory;
  return 0;
}

// Only recorded: DDSBkrGetInfo goes on answering minimumRfl and maximumRfl.
int DDSBkrSetRflFileLimits(uint32_t minimum, uint32_t maximum, uint32_t) {
  g_dir.lastRflLimits[0] = minimum;
  g_dir.lastRflLimits[1] = maximum;
  return 0;
}

int DDSBkrRflRollToNextFile(void) {
  ++g_dir.rollCount;
  return 0;
}

// The directory client: one server, its name and partitions.
int TKCCreateContext(const void*, int32_t* context) {
  *context = 7;
  return g_dir.clientError;
}
int TKCSetContextFlags(int32_t, uint32_t, uint32_t) { return 0; }
int TKCLoginAsPublic(int32_t) { return 0; }
int DDSLoginAsServer(int32_t) { return 0; }
int TKCConnectToReferral(int32_t, uint32_t, const void*) { return 0; }
int TKCAuthenticateConnection(int32_t) { return 0; }
int TKCGetServerName(int32_t, uint16_t* name, uint32_t size, uint32_t* length, void*) {
  const std::string& text = g_dir.serverName;
  // The size is in bytes, so "srv1" needs 10 with its terminator, while the length returned is 4
  // characters.
  if ((text.size() + 1) * 2 > size) return -649;
  for (size_t i = 0; i <= text.size(); ++i) name[i] = static_cast<unsigned char>(text.c_str()[i]);
  if (length) *length = static_cast<uint32_t>(text.size());
  return 0;
}
int TKCPing(int32_t, uint32_t* version, uint16_t*, uint32_t, uint32_t, uint16_t*) {
  *version = 40;
  return 0;
}
int TKCListPartitionsToCB(int32_t context, uint32_t, uint32_t, TKCPartitionCallback callback,
                          void* user) {
  uint32_t i = 0;
  for (const auto& p : g_dir.partitions) {
    TKCPartitionInfo info{p.seconds, p.replica, p.event, p.name.c_str(), p.typeAndState};
    // A nonzero answer ends the listing and becomes its result. The info is a local, valid only
    // during the call.
    int rc = callback(context, i++, &info, user);
    if (rc != 0) return rc;
  }
  return 0;
}
int TKCFreeContext(int32_t) { return 0; }

}  // extern "C"
