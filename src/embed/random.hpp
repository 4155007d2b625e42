// kernelkit's random stream and bounded heap, bound at start-up.
//
// Every random choice of the embeddings comes from a caller-seeded PCG32 stream
// of its own (one per cell, per thread or per vertex), so the pair arrays and
// the serial layouts depend only on the inputs and the seed.
#pragma once

#include <cstdint>

#include "core/natives.hpp"

namespace sorvel::embed {
namespace {

native_fn<natives::random_float_t> random_normal;
native_fn<natives::random_float_t> random_uniform;
native_fn<natives::srand_t> srand;
native_fn<natives::randint_t> randint;
native_fn<natives::heap_t> max_heap_sort;
native_fn<natives::heap_replace_top_t> max_heap_replace_top;

inline bool bind_random() {
  return bind_kernelkit({request("random_normal", random_normal),
                         request("random_uniform", random_uniform), request("srand", srand),
                         request("randint", randint), request("max_heap_sort", max_heap_sort),
                         request("max_heap_replace_top", max_heap_replace_top)});
}

}  // namespace
}  // namespace sorvel::embed
