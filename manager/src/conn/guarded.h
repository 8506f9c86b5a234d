// Runs a method body so that no exception leaves the module: running out of
// memory anywhere in it answers 0xEB4ED001.
#pragma once

#include <new>

#include "../core/methods.h"
#include "conn_codes.h"

namespace tvconn {

template <uint32_t (*Method)(MgrRequest&)>
uint32_t Guarded(MgrRequest& req) {
  try {
    return Method(req);
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  } catch (...) {
    return kNoMemory;
  }
}

}  // namespace tvconn
