// The server and the agent call the host's entry points as C functions, so
// no exception may leave them: each runs its body through NoThrow, which
// turns an exception (in practice, running out of memory) into the entry
// point's failure answer.
#pragma once

namespace tulvane {

template <class Result, class Body>
Result NoThrow(Result failure, Body body) noexcept {
  try {
    return body();
  } catch (...) {
    return failure;
  }
}

template <class Body>
void NoThrow(Body body) noexcept {
  try {
    body();
  } catch (...) {
  }
}

}  // namespace tulvane
