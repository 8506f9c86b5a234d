// The walk of a roll-forward log file: whole streams found, a cut or
// damaged tail told apart, and the file read about once however many
// streams it holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../log_file.h"
#include "../stream.h"

namespace bkrtest {
namespace {

using treebkr::LogPiece;
using treebkr::LogTail;

void Put64(uint8_t* p, int64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(uint64_t(v) >> (8 * i));
}

// One log stream whose changeset head says it carries the changes after
// `from` up to `to` (the walk reads no further into the changeset).
std::string Stream(int64_t from, int64_t to) {
  std::string out;
  treebkr::StreamWriter w(treebkr::Kind::kLog, [&out](const void* data, size_t size) {
    out.append(static_cast<const char*>(data), size);
    return 0;
  });
  treebkr::Info info;
  info.firstLog = 1;
  EXPECT_EQ(w.info(info), 0);
  uint8_t change[24 + 40] = {'T', 'S', 'C', 'S', 1, 0, 0, 0};
  Put64(change + 8, from);
  Put64(change + 16, to);
  std::memset(change + 24, 0x5a, sizeof change - 24);
  EXPECT_EQ(w.record(treebkr::kRecChangeset, sizeof change), 0);
  EXPECT_EQ(w.put(change, sizeof change), 0);
  EXPECT_EQ(w.finish(), 0);
  return out;
}

struct Walked {
  std::vector<LogPiece> pieces;
  LogTail tail = LogTail::kNone;
  uint64_t bytesRead = 0;
};

Walked Walk(const std::string& file) {
  Walked w;
  EXPECT_EQ(treebkr::WalkLog(
                [&](uint64_t offset, void* data, size_t want, size_t* got) {
                  *got = offset >= file.size() ? 0 : std::min<size_t>(want, file.size() - offset);
                  std::memcpy(data, file.data() + offset, *got);
                  w.bytesRead += *got;
                  return 0;
                },
                &w.pieces, &w.tail),
            0);
  return w;
}

TEST(LogFileTest, AWalkReadsALogOfManyStreamsAboutOnce) {
  std::string file;
  constexpr int kStreams = 1000;
  for (int i = 0; i < kStreams; ++i) file += Stream(10 + i, 11 + i);
  Walked w = Walk(file);
  EXPECT_EQ(w.tail, LogTail::kNone);
  ASSERT_EQ(w.pieces.size(), size_t(kStreams));
  EXPECT_EQ(w.pieces.back().offset + w.pieces.back().length, file.size());
  EXPECT_EQ(w.pieces.front().from, 10);
  EXPECT_EQ(w.pieces.back().to, 10 + kStreams);
  // Each stream read through a buffer of its own would read a piece of up
  // to a megabyte per stream.
  EXPECT_LE(w.bytesRead, 2 * file.size() + (1u << 20)) << file.size();
}

TEST(LogFileTest, WhatFollowsTheWholeStreamsIsToldApart) {
  const std::string a = Stream(0, 5), b = Stream(5, 9), c = Stream(9, 12);
  auto flip = [](std::string s, size_t at) {
    s[at] = char(s[at] ^ 0x20);
    return s;
  };
  // Byte 18 of a stream lies in the length of its first record.
  struct Case {
    const char* name;
    std::string file;
    size_t whole;
    LogTail tail;
  } cases[] = {
      {"whole", a + b + c, 3, LogTail::kNone},
      {"last stream cut", a + b + c.substr(0, c.size() - 1), 2, LogTail::kCut},
      {"last stream cut in its head", a + b + c.substr(0, 10), 2, LogTail::kCut},
      {"first stream cut", a.substr(0, a.size() / 2), 0, LogTail::kCut},
      {"a byte flipped in the last stream", a + b + flip(c, c.size() / 2), 2, LogTail::kDamaged},
      {"a byte flipped in a middle stream", a + flip(b, b.size() / 2) + c, 1, LogTail::kDamaged},
      {"a middle stream's length damaged", a + flip(b, 18) + c, 1, LogTail::kDamaged},
      {"a gap between streams", a + c, 1, LogTail::kDamaged},
      {"empty", "", 0, LogTail::kNone},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Walked w = Walk(k.file);
    EXPECT_EQ(w.pieces.size(), k.whole);
    EXPECT_EQ(w.tail, k.tail);
  }
}

}  // namespace
}  // namespace bkrtest
