#include "schema_wire.h"

#include <iterator>

namespace dirclient {

namespace {

struct Bit {
  uint32_t wire, stored;
};

constexpr Bit kAttributeBits[] = {
    {0x1, 0x40},    // single valued
    {0x2, 0x80},    // sized
    {0x4, 0x1},     // nonremovable
    {0x8, 0x200},   // read only
    {0x10, 0x400},  // hidden
    {0x20, 0x100},  // string
    {0x40, 0x800},  // synchronise immediately
    {0x80, 0x1000},   // public read
    {0x100, 0x2000},  // server read
    {0x200, 0x8000},  // write managed
    {0x400, 0x4000},  // per replica
};

constexpr Bit kClassBits[] = {
    {0x1, 0x4},    // container
    {0x2, 0x8},    // effective
    {0x4, 0x1},    // nonremovable
    {0x8, 0x10},   // ambiguous naming
    {0x10, 0x20},  // ambiguous containment
};
constexpr Bit kAuxiliaryBit = {0x20, 0x200000};

template <size_t N>
uint32_t Map(const Bit (&bits)[N], uint32_t stored) {
  uint32_t wire = 0;
  for (const Bit& b : bits)
    if (stored & b.stored) wire |= b.wire;
  return wire;
}

}  // namespace

uint32_t AttributeFlagsToWire(uint32_t stored) { return Map(kAttributeBits, stored); }

uint32_t ClassFlagsToWire(uint32_t stored, bool apiLevel2) {
  uint32_t wire = Map(kClassBits, stored);
  if (apiLevel2 && (stored & kAuxiliaryBit.stored)) wire |= kAuxiliaryBit.wire;
  return wire;
}

}  // namespace dirclient
