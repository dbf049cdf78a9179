// No entry point allocates: every catalogued entry point is called with valid arguments of a
// few shapes while malloc, calloc, realloc, the aligned allocators and every operator new of
// this process are interposed and counted. The count is taken only on the calling thread and
// only during the call, so the test's own containers do not count. The library is loaded
// against the reference BLAS and LAPACK (the test's environment points the loader at them and
// the test checks which were loaded), so that an optimized BLAS's own buffers do not count
// against the library.
#include <gtest/gtest.h>
#include <link.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "catalogue.h"
#include "frame/block_fit.h"
#include "frame/fit.h"
#include "frame/statistics.h"
#include "valid_source.h"

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace {
thread_local bool counting = false;
thread_local long allocations = 0;
void count() {
  if (counting) ++allocations;
}
}  // namespace

extern "C" {
void* malloc(std::size_t size) {
  count();
  return __libc_malloc(size);
}
void* calloc(std::size_t count_, std::size_t size) {
  count();
  return __libc_calloc(count_, size);
}
void* realloc(void* pointer, std::size_t size) {
  count();
  return __libc_realloc(pointer, size);
}
void free(void* pointer) { __libc_free(pointer); }
void* memalign(std::size_t alignment, std::size_t size) {
  count();
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
  count();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  count();
  *out = __libc_memalign(alignment, size);
  return *out ? 0 : 12;  // ENOMEM
}
}

void* operator new(std::size_t size) {
  count();
  if (void* p = __libc_malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  count();
  return __libc_malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  count();
  if (void* p = __libc_memalign(std::size_t(alignment), size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return operator new(size, alignment);
}
void operator delete(void* p) noexcept { __libc_free(p); }
void operator delete[](void* p) noexcept { __libc_free(p); }
void operator delete(void* p, std::size_t) noexcept { __libc_free(p); }
void operator delete[](void* p, std::size_t) noexcept { __libc_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { __libc_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { __libc_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { __libc_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { __libc_free(p); }

namespace reliability {
namespace {

// The blocks escape through a volatile pointer, so that the compiler cannot drop the pairs.
void* volatile escaped = nullptr;

TEST(Allocation, InterposerCountsAllocationsOnTheCallingThread) {
  counting = true;
  allocations = 0;
  void* block = std::malloc(24);
  escaped = block;
  int* value = new int(3);
  escaped = value;
  counting = false;
  std::free(block);
  delete value;
  EXPECT_EQ(allocations, 2);
}

TEST(Allocation, TheReferenceBlasAndLapackAreLoaded) {
  std::vector<std::string> objects;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* out) {
        static_cast<std::vector<std::string>*>(out)->push_back(info->dlpi_name);
        return 0;
      },
      &objects);
  bool blas = false;
  for (const std::string& name : objects) {
    EXPECT_EQ(name.find("openblas"), std::string::npos) << name;
    EXPECT_EQ(name.find("blis"), std::string::npos) << name;
    EXPECT_EQ(name.find("mkl"), std::string::npos) << name;
    if (name.find("libblas.so") != std::string::npos) blas = true;
  }
  EXPECT_TRUE(blas);
}

TEST(Allocation, NoEntryPointAllocates) {
  const Shape shapes[] = {
      {20, 3, 2},
      {23, 4, 3, 0.01, 1},  // noise, equal proportions
      {9, 1, 1},
      {40, 6, 2, 0.0, 0, 2, 0.0},  // two iterations at tol 0
  };
  int calls = 0;
  for (const EntryPoint& entry : catalogue()) {
    for (const Shape& shape : shapes) {
      Frame frame = valid_frame(entry, shape);
      allocations = 0;
      counting = true;
      frame.call();
      counting = false;
      EXPECT_EQ(allocations, 0) << frame.describe();
      ++calls;
    }
  }
  EXPECT_GT(calls, 4 * 60);
}

// The fits of frame/fit.h allocate nothing either: every model, em and me, with and without the
// conjugate prior, on two well-separated groups.
TEST(Allocation, NoPublicFitAllocates) {
  const int n = 30, G = 2;
  for (int model = ZELVAR_E; model <= ZELVAR_VVV; ++model) {
    const int p = model == ZELVAR_E || model == ZELVAR_V ? 1 : 3;
    std::vector<double> x(std::size_t(n) * p), z(std::size_t(n) * G);
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < p; ++j)
        x[i + std::size_t(j) * n] =
            (i % 2) * 8.0 + ((i * 7 + j * 3) % 11) * 0.3 + j * ((i * 5) % 7) * 0.1;
      z[i + std::size_t(i % 2) * n] = 1.0;
    }
    const std::size_t pp = std::size_t(p) * p * G;
    std::vector<double> pro(G), means(std::size_t(p) * G), sigsq(G), scale(G),
        shape(std::size_t(p) * G), orientation(pp), factor(pp), mean(p),
        scale_factor(std::size_t(p) * p), row(p), work(zelvar_fit_work_length(model, n, p, G));
    zelvar_prior prior;
    ASSERT_EQ(zelvar_prior_defaults(x.data(), n, p, G, mean.data(), scale_factor.data(), row.data(),
                                    &prior),
              0);
    zelvar_parameters parameters{pro.data(),   means.data(),       sigsq.data(), scale.data(),
                                 shape.data(), orientation.data(), factor.data()};
    const zelvar_fit_control control{20, 1e-8, 1e-12, 20, 1e-8, 0, 0.0};
    const zelvar_prior* const priors[] = {nullptr, &prior};
    for (const zelvar_prior* with : priors) {
      std::vector<double> memberships = z;
      zelvar_fit_result me, em;
      allocations = 0;
      counting = true;
      zelvar_fit_me(model, x.data(), n, p, G, &control, with, &parameters, memberships.data(),
                    work.data(), work.size(), nullptr, nullptr, &me);
      zelvar_fit_em(model, x.data(), n, p, G, &control, with, &parameters, memberships.data(),
                    work.data(), work.size(), nullptr, nullptr, &em);
      counting = false;
      EXPECT_EQ(allocations, 0) << "model " << model << (with ? " with the prior" : "");
      EXPECT_TRUE(me.status == ZELVAR_FIT_CONVERGED || me.status == ZELVAR_FIT_ITERATION_LIMIT)
          << "model " << model << ": " << zelvar_fit_status_text(me.status);
    }
  }
}

// The fit over a caller's blocks allocates nothing either. Its pass here allocates nothing
// itself: the statistics of fixed memberships (two blocks, folded) and a fixed log-likelihood,
// so that the fit runs its M-steps, tests and exits and converges at the second iteration.
struct FixedPass {
  int model, n, p, G;
  const double* x;
  const double* z;
  double* next;
  double* work;
  static int call(void* context, const zelvar_parameters*, double* loglik, double* combined) {
    const FixedPass& f = *static_cast<const FixedPass*>(context);
    const int half = f.n / 2;
    zelvar_block_statistics(f.model, f.x, f.n, half, f.p, f.z, f.n, f.G, 0, combined, f.work);
    zelvar_block_statistics(f.model, f.x + half, f.n, f.n - half, f.p, f.z + half, f.n, f.G, 0,
                            f.next, f.work);
    zelvar_combine_statistics(f.model, f.p, f.G, combined, f.next, f.work);
    *loglik = -100.0;
    return 0;
  }
};

TEST(Allocation, NoBlockFitAllocates) {
  const int n = 30, G = 2;
  for (int model = ZELVAR_E; model <= ZELVAR_VVV; ++model) {
    const int p = model == ZELVAR_E || model == ZELVAR_V ? 1 : 3;
    std::vector<double> x(std::size_t(n) * p), z(std::size_t(n) * G);
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < p; ++j)
        x[i + std::size_t(j) * n] =
            (i % 2) * 8.0 + ((i * 7 + j * 3) % 11) * 0.3 + j * ((i * 5) % 7) * 0.1;
      z[i + std::size_t(i % 2) * n] = 1.0;
    }
    const std::size_t pp = std::size_t(p) * p * G;
    std::vector<double> pro(G), means(std::size_t(p) * G), sigsq(G), scale(G),
        shape(std::size_t(p) * G), orientation(pp), factor(pp), mean(p),
        scale_factor(std::size_t(p) * p), row(p), next(zelvar_statistics_length(model, p, G)),
        pass_work(p), work(zelvar_fit_me_blocks_work_length(model, p, G));
    zelvar_prior prior;
    ASSERT_EQ(zelvar_prior_defaults(x.data(), n, p, G, mean.data(), scale_factor.data(), row.data(),
                                    &prior),
              0);
    zelvar_parameters parameters{pro.data(),   means.data(),       sigsq.data(), scale.data(),
                                 shape.data(), orientation.data(), factor.data()};
    FixedPass pass{model, n, p, G, x.data(), z.data(), next.data(), pass_work.data()};
    const zelvar_fit_control control{20, 1e-8, 1e-12, 20, 1e-8, 0, 0.0};
    const zelvar_prior* const priors[] = {nullptr, &prior};
    for (const zelvar_prior* with : priors) {
      zelvar_fit_result result;
      allocations = 0;
      counting = true;
      zelvar_fit_me_blocks(model, p, G, n, &control, with, &FixedPass::call, &pass, &parameters,
                           work.data(), work.size(), nullptr, nullptr, &result);
      counting = false;
      EXPECT_EQ(allocations, 0) << "model " << model << (with ? " with the prior" : "");
      EXPECT_EQ(result.status, ZELVAR_FIT_CONVERGED)
          << "model " << model << ": " << zelvar_fit_status_text(result.status);
      EXPECT_EQ(result.iterations, 2) << "model " << model;
    }
  }
}

}  // namespace
}  // namespace reliability
