// Requests as the tools build them (the wire writers over one buffer) and
// replies as they read them (the wire readers), for the verb tests. A field
// that cannot be written or read is a test failure.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fixture.h"
#include "tree/tkc.h"
#include "tree/wire.h"

namespace wireio {

// A request as the tools build it: wire writers over one buffer.
class Request {
 public:
  Request() : buf_(8192) {}
  Request& u32(uint32_t v) {
    return put([&](char** at) { return WPutInt32(at, end(), v); });
  }
  Request& boolean(int v) {
    return put([&](char** at) { return WPutBoolean(at, end(), v); });
  }
  Request& align() {
    return put([&](char** at) { return WPutAlign32(at, end(), buf_.data()); });
  }
  Request& text(const std::u16string& s) {
    std::vector<uint16_t> units(s.begin(), s.end());
    units.push_back(0);
    return put([&](char** at) { return WPutString(at, end(), units.data()); });
  }
  Request& stamp(const WTimeStamp& t) {
    return put([&](char** at) { return WPutTimeStamp(at, end(), &t); });
  }
  Request& raw(char byte) {
    buf_[n_++] = byte;
    return *this;
  }
  Request& data(const std::string& bytes) {
    return put([&](char** at) {
      return WPutData(at, end(), uint32_t(bytes.size()), bytes.data());
    });
  }
  Request& referral(const std::string& bytes) {
    return put([&](char** at) { return WPutReferral(at, end(), bytes.data()); });
  }
  // The bytes as they stand (a count written by hand, a field cut short).
  Request& bytes(const std::string& b) {
    std::memcpy(buf_.data() + n_, b.data(), b.size());
    n_ += b.size();
    return *this;
  }
  uint32_t size() const { return uint32_t(n_); }
  const char* data() const { return buf_.data(); }

 private:
  Request& put(const std::function<int(char**)>& write) {
    char* at = buf_.data() + n_;
    EXPECT_EQ(write(&at), DS_OK);
    n_ = size_t(at - buf_.data());
    return *this;
  }
  const char* end() const { return buf_.data() + buf_.size(); }
  std::vector<char> buf_;
  size_t n_ = 0;
};

// A reply read as the tools read it.
class Reply {
 public:
  explicit Reply(std::vector<char> bytes) : bytes_(std::move(bytes)), at_(bytes_.data()) {}
  uint32_t u32() {
    uint32_t v = 0;
    ok(WGetInt32(&at_, end(), &v));
    return v;
  }
  void align() { ok(WGetAlign32(&at_, end(), bytes_.data())); }
  std::u16string text(uint32_t capacityBytes = TKC_NAME_BYTES) {
    std::vector<uint16_t> units(capacityBytes / 2);
    ok(WGetString(&at_, end(), uint32_t(units.size()), units.data()));
    return Text(units.data());
  }
  std::string data() {
    uint32_t n = 0;
    const char* p = nullptr;
    ok(WGetData(&at_, end(), &n, &p));
    return p ? std::string(p, n) : std::string();
  }
  WTimeStamp stamp() {
    WTimeStamp t{};
    ok(WGetTimeStamp(&at_, end(), &t));
    return t;
  }
  bool atEnd() const { return at_ == end(); }
  size_t left() const { return size_t(end() - at_); }

 private:
  void ok(int rc) { EXPECT_EQ(rc, DS_OK) << "reading the reply at byte " << at_ - bytes_.data(); }
  const char* end() const { return bytes_.data() + bytes_.size(); }
  std::vector<char> bytes_;
  const char* at_;
};

// A Replica value in its wire form, written by hand: the server's name
// counted, type word, number, the referral (none: count 0), the remote ID.
inline std::string ReplicaWire(uint32_t typeWord, uint32_t number, uint32_t remote,
                               const std::u16string& server, const std::string& referral = {}) {
  std::string w;
  auto u32 = [&w](uint32_t v) {
    for (int i = 0; i < 4; ++i) w.push_back(char(v >> (8 * i)));
  };
  auto align = [&w] { w.append((4 - w.size() % 4) % 4, '\0'); };
  u32(uint32_t(2 * (server.size() + 1)));
  for (char16_t c : server) {
    w.push_back(char(c & 0xff));
    w.push_back(char(c >> 8));
  }
  w.append(2, '\0');
  align();
  u32(typeWord);
  u32(number);
  if (referral.empty()) u32(0);
  else w += referral;
  align();
  u32(remote);
  return w;
}

inline int Send(int32_t c, uint32_t verb, const Request& q, uint32_t max, std::vector<char>* reply,
         uint32_t* length = nullptr) {
  std::vector<char> buf(std::max<size_t>(max, q.size()));
  std::memcpy(buf.data(), q.data(), q.size());
  uint32_t n = 0;
  int rc = TKCRequest(c, verb, q.size(), buf.data(), max, &n, buf.data());
  if (length) *length = n;
  if (rc == DS_OK) reply->assign(buf.begin(), buf.begin() + n);
  return rc;
}

}  // namespace wireio
