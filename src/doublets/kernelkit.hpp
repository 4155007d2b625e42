// kernelkit's random stream and bounded heap, as doublets uses them.
//
// The pointers are bound once at import (exec in doublets.cpp) and then
// called as plain native calls, with or without the interpreter lock: the
// gene choice keeps its heap through them and the simulation draws its
// parents and coins from the stream, so results follow kernelkit's bits.
#pragma once

#include "core/natives.hpp"

namespace sorvel::doublets {
namespace {

native_fn<natives::srand_t> pcg_srand;
native_fn<natives::rand_t> pcg_rand;
native_fn<natives::randint_t> pcg_randint;
native_fn<natives::heap_t> max_heap_pop;
native_fn<natives::heap_replace_top_t> max_heap_replace_top;

}  // namespace
}  // namespace sorvel::doublets
