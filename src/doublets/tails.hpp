// Log binomial upper tails and log-gamma for the pair statistics.
//
// Pure float64 functions with no state: worker threads call them without the
// interpreter lock. The evaluation order of every sum and product is fixed
// (the build forbids contraction), so a tail is the same to the bit on every
// level and thread count.
#pragma once

#include <cmath>
#include <cstdint>

namespace sorvel::doublets {
namespace {

constexpr double log_one_half = -0.6931471805599453;
constexpr double log_sqrt_2_pi = 0.9189385332046728;
constexpr double one_over_sqrt_2 = 0.7071067811865476;
constexpr double one_over_sqrt_pi = 0.5641895835477563;

// Stirling correction of ln Gamma(x) in 1/x^2, highest power first.
constexpr double gamma_A[5] = {0.0008116141674705085, -0.0005950619042843014,
                               0.0007936503404577169, -0.002777777777300997,
                               0.08333333333333319};
// ln Gamma(2 + w) = w B(w) / C(w) on [0, 1); C has a leading 1 not stored.
constexpr double gamma_B[6] = {-1378.2515256912086, -38801.631513463784, -331612.9927388712,
                               -1162370.974927623,  -1721737.0082083966, -853555.6642457654};
constexpr double gamma_C[6] = {-351.81570143652345, -17064.210665188115, -220528.59055385445,
                               -1139334.4436798252, -2532523.0717758294, -2018891.4143353277};
// erfc(z) exp(z^2) ~ P(z) / Q(z) for large z; Q has a leading 1 not stored.
constexpr double P[6] = {0.5641895835477551, 1.2753666447299659, 5.019049726784267,
                         6.160209853109631,  7.409740605964742,  2.978865626393993};
constexpr double Q[6] = {2.260528520767327,  9.396034016235054,  12.048951927855128,
                         17.081440747466004, 9.608965327192788,  3.3690752069827528};

// Horner's rule from entry 0 (the highest power).
template <int N> inline double polevl(double x, const double (&c)[N]) {
  double r = c[0];
  for (int i = 1; i < N; ++i) r = r * x + c[i];
  return r;
}
// The same with an implied leading coefficient 1.
template <int N> inline double p1evl(double x, const double (&c)[N]) {
  double r = x + c[0];
  for (int i = 1; i < N; ++i) r = r * x + c[i];
  return r;
}

// ln |Gamma(x)|: Stirling's series from 13 on, otherwise the argument is moved
// into [2, 3) by the recurrence and a rational approximation finishes. Whole
// numbers below 13 give the log of the exact factorial.
inline double gammaln(double x) {
  if (x >= 13.0) {
    const double base = (x - 0.5) * std::log(x) - x + log_sqrt_2_pi;
    if (x > 100000000.0) return base;
    const double q = 1.0 / (x * x);
    if (x >= 1000.0)
      return base + ((0.0007936507936507937 * q - 0.002777777777777778) * q +
                     0.08333333333333333) / x;
    return base + polevl(q, gamma_A) / x;
  }
  double z = 1.0, s = 0.0, u = x;
  while (u >= 3.0) {
    s -= 1.0;
    u = x + s;
    z *= u;
  }
  while (u < 2.0) {
    z /= u;
    s += 1.0;
    u = x + s;
  }
  z = std::fabs(z);
  if (u == 2.0) return std::log(z);
  s -= 2.0;
  const double w = x + s;
  return std::log(z) + w * polevl(w, gamma_B) / p1evl(w, gamma_C);
}

// ln erfc(z) + ln(1/2), that is ln of the normal upper tail at z sqrt(2).
inline double log_half_erfc(double z) {
  if (z * z < 0.02460783300575925) {
    // Series in t = z / sqrt(pi), c_0 first.
    constexpr double c[12] = {0.28613578213673563,  -0.09439510239319526, -0.001829764677455021,
                              0.02629651521057465,  -0.01621575378835404, 0.00125993961762116,
                              0.00556964649138,     -0.0045563339802,     0.0009461589032,
                              0.0013200243174,      -0.00142906,          0.00048204};
    const double t = z * one_over_sqrt_pi;
    double a = c[11];
    for (int k = 10; k >= 0; --k) a = a * t + c[k];
    const double m = -2.0 * t;
    return m * (a * t * t + t) + m + log_one_half;
  }
  if (z > 8.0) return std::log(polevl(z, P) / p1evl(z, Q)) - z * z + log_one_half;
  return std::log(std::erfc(z)) + log_one_half;
}

// A log term below this gives exp() == +0.0 exactly (the smallest subnormal is
// e^-745.1); the margin dwarfs the rounding of the terms.
constexpr double vanishing_log_term = -800.0;

// ln P[X > k] for X ~ Binomial(n, p): the continuity-corrected normal
// approximation when both n p and n (1 - p) exceed 10, else the exact sum of
// the masses above k scaled by the mass at m (the mode, or k + 1 when the mode
// lies below it), so no term exceeds 1 and the sum neither under- nor overflows.
inline double binom_logsf(uint32_t k, uint32_t n, double p) {
  const double nd = double(n);
  if (nd * p > 10.0 && (1.0 - p) * nd > 10.0) {
    const double z = ((double(k) + 0.5) - nd * p) * one_over_sqrt_2 / std::sqrt((nd * p) * (1.0 - p));
    return log_half_erfc(z);
  }
  const double lp = std::log(p), lq = std::log1p(-p);
  const uint32_t n1 = n + 1u, k1 = k + 1u;
  const double Ln = gammaln(double(n1));
  const double mode = std::floor(double(n1) * p);
  uint32_t m = (mode >= 0.0 && mode < 4294967296.0) ? uint32_t(mode) : 0u;
  if (m < k1) m = k1;
  const double Lm = (double(m) * lp + Ln) + double(uint32_t(n - m)) * lq -
                    (gammaln(double(uint32_t(n - m + 1u))) + gammaln(double(uint32_t(m + 1u))));
  if (k1 >= n1) return std::log(0.0) + Lm;
  const double shift = Ln - Lm;
  double sum = 0.0;
  for (uint32_t i = k1;; ++i) {
    const double e = (double(i) * lp + shift) + double(uint32_t(n - i)) * lq -
                     (gammaln(double(uint32_t(n - i + 1u))) + gammaln(double(uint32_t(i + 1u))));
    // Past m the masses only fall: once a term is exactly zero, every later
    // one is too, and adding them would not change the sum.
    if (i > m && e < vanishing_log_term) break;
    sum += std::exp(e);
    if (i == n) break;
  }
  return std::log(sum) + Lm;
}

}  // namespace
}  // namespace sorvel::doublets
