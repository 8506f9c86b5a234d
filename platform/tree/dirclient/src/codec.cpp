/*
 * Turns integers, byte runs, strings and time stamps into one byte message and back. The writing
 * side makes room at the end of its buffer and then fills it, so fields land in call order. The
 * reading side moves one cursor towards a fixed end and has to ask for the same fields in the same
 * order, since nothing in the bytes names them. Its getters give 0 on success, which lets callers
 * chain them with ||.
 */
#include "codec.h"

#include <cstring>

#include "tree/codes.h"

namespace dirclient {

// The pointer holds only until the next grow, since the resize may move the buffer.
char* Writer::grow(size_t n) {
  size_t at = out_.size();
  out_.resize(at + n);
  return out_.data() + at;
}

Writer& Writer::u32(uint32_t v) {
  char* c = grow(4);
  WNPutInt32(&c, v);
  return *this;
}

Writer& Writer::data(const void* p, size_t n) {
  char* c = grow(4 + n);
  WPutData(&c, c + 4 + n, uint32_t(n), p);
  return *this;
}

// The length prefix counts bytes, terminator included: a two-unit string goes out with length 6.
Writer& Writer::text(const std::u16string& s) {
  std::vector<uint16_t> units(s.begin(), s.end());
  units.push_back(0);
  return data(units.data(), units.size() * 2);
}

Writer& Writer::stamp(const WTimeStamp& t) {
  char* c = grow(8);
  WPutTimeStamp(&c, c + 8, &t);
  return *this;
}

Writer& Writer::boolean(bool b) {
  *grow(1) = b ? 1 : 0;
  return *this;
}

Writer& Writer::align() {
  // The outer % 4 turns a full 4 into no padding: size 6 gets 2 bytes, size 8 none.
  size_t pad = (4 - out_.size() % 4) % 4;
  std::memset(grow(pad), 0, pad);
  return *this;
}

// Overwrites four bytes in place without growing, so at + 4 must not pass size().
void Writer::patch(size_t at, uint32_t v) {
  char* c = out_.data() + at;
  WNPutInt32(&c, v);
}

Writer& Writer::raw(const void* p, size_t n) {
  if (n) std::memcpy(grow(n), p, n);
  return *this;
}

int Reader::u32(uint32_t* v) { return WGetInt32(&at_, end_, v); }

int Reader::referral(std::string* out) {
  uint32_t size = 0;
  const char* r = nullptr;
  if (int st = WGetReferral(&at_, end_, &size, &r)) return st;
  out->assign(r, size);
  return 0;
}

int Reader::data(std::string* out) {
  uint32_t n = 0;
  const char* p = nullptr;
  if (int rc = WGetData(&at_, end_, &n, &p)) return rc;
  out->assign(p, n);
  return DS_OK;
}

int Reader::text(std::u16string* out) {
  std::string raw;
  if (int rc = data(&raw)) return rc;
  // Even an empty string carries its two-byte terminator.
  if (raw.size() < 2 || raw.size() % 2) return DS_ERR_BAD_REPLY;
  size_t units = raw.size() / 2;
  out->resize(units - 1);
  for (size_t i = 0; i < units; ++i) {
    char16_t u = char16_t(uint8_t(raw[2 * i]) | (uint8_t(raw[2 * i + 1]) << 8));
    if (i + 1 == units) {
      if (u != 0) return DS_ERR_BAD_REPLY;
    } else {
      if (u == 0) return DS_ERR_BAD_REPLY;
      (*out)[i] = u;
    }
  }
  return DS_OK;
}

int Reader::stamp(WTimeStamp* t) { return WGetTimeStamp(&at_, end_, t); }

int Reader::boolean(bool* b) {
  if (at_ == end_ || uint8_t(*at_) > 1) return DS_ERR_BAD_REPLY;
  *b = *at_++ != 0;
  return DS_OK;
}

int Reader::u8(uint8_t* v) {
  if (at_ == end_) return DS_ERR_BAD_REPLY;
  *v = uint8_t(*at_++);
  return DS_OK;
}

int Reader::align() {
  size_t pad = (4 - size_t(at_ - base_) % 4) % 4;
  if (left() < pad) return DS_ERR_BAD_REPLY;
  for (size_t i = 0; i < pad; ++i)
    if (at_[i]) return DS_ERR_BAD_REPLY;
  at_ += pad;
  return DS_OK;
}

}  // namespace dirclient
