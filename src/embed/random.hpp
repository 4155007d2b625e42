// kernelkit's random stream and bounded heap, as embed uses them: the shared
// pointers of core/natives.hpp, bound at start-up.
//
// Every random choice of the embeddings comes from a caller-seeded PCG32 stream
// of its own (one per cell, per thread or per vertex), so the pair arrays and
// the serial layouts depend only on the inputs and the seed.
#pragma once

#include "core/natives.hpp"

namespace sorvel::embed {
namespace {

using bound::max_heap_replace_top;
using bound::max_heap_sort;
using bound::randint;
using bound::random_normal;
using bound::random_uniform;
using bound::srand;

inline bool bind_random() {
  return bind_kernelkit({request("random_normal", random_normal),
                         request("random_uniform", random_uniform), request("srand", srand),
                         request("randint", randint), request("max_heap_sort", max_heap_sort),
                         request("max_heap_replace_top", max_heap_replace_top)});
}

}  // namespace
}  // namespace sorvel::embed
