// Where the graft phases record their status: a registry of keys and
// values. This platform keeps no such registry, so the one implementation
// accepts every call and stores nothing.
//
// Thread-safety: one instance, used by the worker of the one admitted
// operation; created at the engine's start and deleted at its exit.
#pragma once

#include <cstdint>

namespace graftkit {

enum GRFRegOpenOptions : uint32_t { kGRFRegOptionNonVolatile = 0 };
enum GRFRegDataType : uint32_t { kGRFRegNone = 0, kGRFRegString = 1, kGRFRegDword = 4 };
using GRFRegKey = uint64_t;

class CGRFRegistry {
 public:
  CGRFRegistry() = default;
  virtual ~CGRFRegistry() = default;
  CGRFRegistry(const CGRFRegistry&) = delete;
  CGRFRegistry& operator=(const CGRFRegistry&) = delete;

  virtual uint32_t closeKey(GRFRegKey key) = 0;
  virtual uint32_t createKeyEx(GRFRegKey parent, const char* subKey, uint32_t reserved,
                               const char* className, GRFRegOpenOptions options, uint32_t access,
                               const void* security, GRFRegKey* key, uint32_t* disposition) = 0;
  virtual uint32_t setValueEx(GRFRegKey key, const char* valueName, uint32_t reserved,
                              GRFRegDataType type, const void* data, uint32_t size) = 0;

 protected:
  uint64_t value_ = 0;
};

// Every operation answers 0; the out key and disposition are not written.
class CGRF_Registry final : public CGRFRegistry {
 public:
  uint32_t closeKey(GRFRegKey key) override;
  uint32_t createKeyEx(GRFRegKey parent, const char* subKey, uint32_t reserved,
                       const char* className, GRFRegOpenOptions options, uint32_t access,
                       const void* security, GRFRegKey* key, uint32_t* disposition) override;
  uint32_t setValueEx(GRFRegKey key, const char* valueName, uint32_t reserved,
                      GRFRegDataType type, const void* data, uint32_t size) override;
};

extern CGRFRegistry* g_pRegistry;
// The engine's start and exit make and delete the one instance.
int createGlobalCommonObjects();
void deleteGlobalCommonObjects();

}  // namespace graftkit
