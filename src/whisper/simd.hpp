#pragma once
// Sixteen floats (or int32s) as one value, for the few element-wise passes around
// the oneDNN products. The compiler maps them onto AVX-512, AVX2 or SSE registers,
// in each variant that SOTTO_SIMD_VARIANTS makes of a function: the build targets
// plain x86-64, and the library's math functions do not vectorise without
// -ffast-math.

#include <cstddef>
#include <cstdint>
#include <cstring>

// Every function returning these types is inlined into its caller, so the
// difference in how AVX-512 and plain x86-64 return them never meets a call
// between the two: the warning about it does not apply. (Arguments go by
// reference, which that warning's notes would otherwise also flag.)
#pragma GCC diagnostic ignored "-Wpsabi"

namespace sotto::whisper::simd {

using F16 = float __attribute__((vector_size(64)));
using I16 = std::int32_t __attribute__((vector_size(64)));
using B16 = std::int8_t __attribute__((vector_size(16)));
using U16 = std::uint32_t __attribute__((vector_size(64)));
using H16 = std::uint16_t __attribute__((vector_size(32)));
constexpr int kLanes = 16;

enum class Isa { Avx512, Avx2, Base };
inline Isa isa() {
    static const Isa best = __builtin_cpu_supports("avx512f") ? Isa::Avx512
                            : __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? Isa::Avx2
                                                                                              : Isa::Base;
    return best;
}

// `ret name params` calling `name##_body args` (an always-inline function written
// once) compiled for AVX-512, AVX2 and plain x86-64, the best one picked at run time.
// Not target_clones: its ifunc resolver runs while the program is relocated, before
// the sanitizers' runtimes are set up, and crashed the ThreadSanitizer build there.
#define SOTTO_SIMD_VARIANTS(ret, name, params, args)                                  \
    [[gnu::target("avx512f")]] ret name##_avx512 params { return name##_body args; }  \
    [[gnu::target("avx2,fma")]] ret name##_avx2 params { return name##_body args; }   \
    ret name##_base params { return name##_body args; }                               \
    ret name params {                                                                 \
        switch (::sotto::whisper::simd::isa()) {                                      \
        case ::sotto::whisper::simd::Isa::Avx512: return name##_avx512 args;          \
        case ::sotto::whisper::simd::Isa::Avx2: return name##_avx2 args;              \
        case ::sotto::whisper::simd::Isa::Base: break;                                \
        }                                                                             \
        return name##_base args;                                                      \
    }

// `count` (at most kLanes) values from s, the remaining lanes set to `fill`.
template <typename V, typename T>
[[gnu::always_inline]] inline V load(const T* s, int count, T fill) {
    V v;
    if (count == kLanes) {
        std::memcpy(&v, s, sizeof v);  // one vector load
    } else {
        v = V{} + fill;
        std::memcpy(&v, s, sizeof(T) * static_cast<std::size_t>(count));
    }
    return v;
}

template <typename V, typename T>
[[gnu::always_inline]] inline void store(T* s, int count, const V& v) {
    if (count == kLanes) {
        std::memcpy(s, &v, sizeof v);
    } else {
        std::memcpy(s, &v, sizeof(T) * static_cast<std::size_t>(count));
    }
}

// Rounds to the nearest integer (ties to even) for |x| < 2^22.
[[gnu::always_inline]] inline F16 round(const F16& x) {
    constexpr float kRound = 12582912.0f;  // 1.5·2^23: adding it leaves no fraction bits
    return (x + kRound) - kRound;
}

[[gnu::always_inline]] inline F16 abs(const F16& x) { return x < 0.0f ? -x : x; }

}  // namespace sotto::whisper::simd
