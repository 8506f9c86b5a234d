// Modules are called through C entry points, so no exception may leave
// them: each runs its body (or a step of its stop) through NoThrow, which
// turns an exception (in practice, running out of memory) into the entry
// point's failure answer, or lets the steps after a failed one still run.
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
