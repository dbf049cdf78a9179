// The library's one mechanism for per-instruction-set versions of a hot kernel.
//
// ZELVAR_VECTOR_CLONES before a function definition asks the compiler for three versions of it
// (the baseline x86-64 target, x86-64-v3 with AVX2, x86-64-v4 with AVX-512) and for a resolver
// that the loader runs once to bind the best one the processor has. GCC and Clang both emit
// this (target_clones, x86-64 ELF); elsewhere, or when the build defines ZELVAR_NO_MULTIVERSION
// (the CMake option ZELVAR_MULTIVERSION=OFF), the macro is empty and the one version is the
// baseline build's.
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
    (defined(__GNUC__) || defined(__clang__))
#define ZELVAR_VECTOR_CLONES \
  __attribute__((target_clones("default", "arch=x86-64-v3", "arch=x86-64-v4")))
#else
#define ZELVAR_VECTOR_CLONES
#endif

#endif  // ZELVAR_KERNELS_MULTIVERSION_H
