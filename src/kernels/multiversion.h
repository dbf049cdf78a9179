// The library's one mechanism for per-instruction-set versions of a hot kernel.
//
// ZELVAR_VECTOR_CLONES before a function definition asks the compiler for three versions of it
// (the baseline x86-64 target, x86-64-v3 with AVX2, x86-64-v4 with AVX-512; with Clang, AVX2 and
// AVX-512F) and for a resolver that the loader runs once to bind the best one the processor has.
// GCC and Clang both emit this (target_clones, x86-64 ELF); elsewhere, or when the build defines
// ZELVAR_NO_MULTIVERSION (the CMake option ZELVAR_MULTIVERSION=OFF), the macro is empty and the one
// version is the baseline build's.
//
// The versions compute identical results: the arithmetic is IEEE without contraction into fused
// multiply-adds (-ffp-contract=off on every target) and without reassociation, so a wider
// register only runs more of the same independent operations at once. The baseline build and
// the multi-versioned build are compared bit for bit over every entry point in CI.
//
// Rules for a cloned function: it is not a template (Clang clones no templates) and its vector
// helpers are always inlined (kernels/lanes.h), so no vector value is ever passed between
// functions built for different register widths.
#ifndef ZELVAR_KERNELS_MULTIVERSION_H
#define ZELVAR_KERNELS_MULTIVERSION_H

#if !defined(ZELVAR_NO_MULTIVERSION) && defined(__x86_64__) && defined(__ELF__) && \
    defined(__clang__)
// Clang (14 at least) resolves an "arch=x86-64-v3" clone by comparing the processor's vendor
// with a value no real processor reports, so it always bound the baseline version; clones named
// by their features are resolved from the feature bits. "avx512f" alone gives the 32 vector
// registers and the 512-bit operations (not the EVEX forms of 256-bit ones).
#define ZELVAR_VECTOR_CLONES __attribute__((target_clones("default", "avx2", "avx512f")))
#define ZELVAR_HAS_VECTOR_CLONES 1
#elif !defined(ZELVAR_NO_MULTIVERSION) && defined(__x86_64__) && defined(__ELF__) && \
    defined(__GNUC__)
#define ZELVAR_VECTOR_CLONES \
  __attribute__((target_clones("default", "arch=x86-64-v3", "arch=x86-64-v4")))
#define ZELVAR_HAS_VECTOR_CLONES 1
#else
#define ZELVAR_VECTOR_CLONES
#endif

namespace zelvar::kernels {

/// Whether the processor has 512-bit vector registers and the clones above use them. A kernel
/// may come in two register blockings, one for sixteen 256-bit registers and one for thirty-two
/// 512-bit ones, each a cloned function of its own, and pick one by this: both run the same
/// operations on every element in the same order (only how many independent ones run side by
/// side differs), so the choice decides the speed, never a result.
inline bool has_wide_registers() noexcept {
#if defined(ZELVAR_HAS_VECTOR_CLONES)
  return __builtin_cpu_supports("avx512f");
#elif defined(__AVX512F__)
  return true;  // a build for AVX-512 processors alone
#else
  return false;
#endif
}

}  // namespace zelvar::kernels

#endif  // ZELVAR_KERNELS_MULTIVERSION_H
