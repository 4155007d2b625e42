// Random stream: PCG32 (XSH-RR output) with the reference multiplier and
// increment. The state belongs to the caller; there is no hidden state.
//
// Published in the native function table: the modules that draw at random
// (doublet parents and coins, embeddings, clustering, integration) take their
// bits from this one stream, so a seed means the same draws everywhere.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace sorvel::kernelkit {
namespace {

constexpr uint64_t pcg_multiplier = 6364136223846793005ULL;
constexpr uint64_t pcg_increment = 1442695040888963407ULL;

uint64_t srand(uint64_t seed) {
  // Reference seeding from state 0: step, add seed, step (0x1a08... = C * M + C).
  return seed * pcg_multiplier + 0x1a08ee1184ba6d32ULL;
}

uint32_t rand(uint64_t* state) {
  const uint64_t old = *state;
  *state = old * pcg_multiplier + pcg_increment;
  const uint32_t x = uint32_t(((old >> 18) ^ old) >> 27);
  const uint32_t r = uint32_t(old >> 59);
  return std::rotr(x, int(r));
}

// Unbiased draw in [0, bound) by multiply-and-reject; divides only in the
// rare rejection zone.
uint32_t randint(uint32_t bound, uint64_t* state) {
  uint64_t m = uint64_t(rand(state)) * bound;
  uint32_t low = uint32_t(m);
  if (low < bound) {
    const uint32_t t = (0u - bound) % bound;
    while (low < t) {
      m = uint64_t(rand(state)) * bound;
      low = uint32_t(m);
    }
  }
  return uint32_t(m >> 32);
}

float random_uniform(uint64_t* state) {
  // The conversion rounds to nearest, so draws of 2^32 - 128 and above give 1.0.
  return float(rand(state)) * std::bit_cast<float>(0x2f800000u);
}

// Box-Muller, cosine branch only.
float random_normal(uint64_t* state) {
  float u1;
  do u1 = random_uniform(state);
  while (u1 == 0.0f);
  const uint32_t r2 = rand(state);
  const float radius = std::sqrt(std::log(u1) * -2.0f);
  const float angle = float(r2) * std::bit_cast<float>(0x30c90fdbu);  // float(2 pi) * 2^-32
  return std::cos(angle) * radius;
}

}  // namespace
}  // namespace sorvel::kernelkit
