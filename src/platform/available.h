// One entry of a family's list of compiled backends (AES, SHA-256): the
// backend and whether this CPU runs it. Tests and benchmarks reach each
// backend through these lists.
#pragma once

namespace fq {

template <class Backend>
struct Available {
  const Backend* backend;
  bool runs;
};

}  // namespace fq
