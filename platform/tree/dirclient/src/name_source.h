// The simulated servers as the name service's source of answers
// (tree/nameservice.h), installed when a server opens.
//
// Thread-safe: the source reads the server table under its own lock.
#pragma once

namespace dirclient {

void InstallNameSource();

}  // namespace dirclient
