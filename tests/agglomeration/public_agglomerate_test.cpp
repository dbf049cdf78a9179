// The agglomerations of frame/agglomerate.h against the entry points they extend: the same bits
// with or without a hook, a stop whenever the hook asks for one, and the limits' status.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "frame/agglomerate.h"
#include "frame/entry_points.h"
#include "support/data.h"

namespace {

// Every array one agglomeration writes.
struct Arrays {
  // One set serves all six routines, so an array that a routine doesn't take just keeps its
  // starting contents and compares equal. The arrays are both input and output: a run overwrites
  // its own data.
  std::vector<double> x, d, v, u, w, r;
  std::vector<int> ic, ia, ib;
  // Passed by address to VII, V and VVV only; for the others it stays 1.0.
  double alpha = 1.0;
  // Doubles are compared as bytes, not with ==: 0.0 and -0.0 count as different, and a NaN equals
  // a NaN with the same bits.
  bool operator==(const Arrays& o) const {
    auto same = [](const std::vector<double>& a, const std::vector<double>& b) {
      // memcmp may not be given the null data() of an empty vector, even for zero bytes.
      return a.size() == b.size() &&
             (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
    };
    return same(x, o.x) && same(d, o.d) && same(v, o.v) && same(u, o.u) && same(w, o.w) &&
           same(r, o.r) && ic == o.ic && ia == o.ia && ib == o.ib &&
           std::memcmp(&alpha, &o.alpha, sizeof alpha) == 0;
  }
};

// Hook calls seen and the call (1-based) at which it asks for the stop (0: never).
struct Watch {
  int calls = 0, stop_at = 0;
  std::vector<int> merges;
};
// The context pointer must be a Watch that outlives the run. The third argument is ignored.
int watch(void* context, int merges, double) {
  Watch& w = *static_cast<Watch*>(context);
  ++w.calls;
  w.merges.push_back(merges);
  // Using >= keeps asking for the stop on later calls, so a routine that carried on after the
  // first request would show up as a higher count.
  return w.stop_at != 0 && w.calls >= w.stop_at ? 1 : 0;
}

// One row of the table. The two functions must pass the same arguments, or the bit comparison
// would be between different problems.
struct Routine {
  const char* name;
  int n, p, columns;  // columns of x (VVV: p + 1)
  // triangle says that the routine takes d; five_number says that d must also have room for 5 n
  // values.
  bool triangle, five_number;
  // The entry point, and the public function with a hook (status returned).
  std::function<void(Arrays&, int, int)> entry;
  std::function<int(Arrays&, int, int, zelvar_hc_progress_function, void*)> hooked;
};

// The fixed arguments to the data generator give each routine the same problem in every test.
Arrays arrays_for(const Routine& r) {
  const auto data = zelvar::testing::clustered_data(r.n, r.p, 4, 29, 3.0);
  Arrays a;
  // Zeroed first, because the copy fills from the front and VVV's extra last column has to start
  // at a known value.
  a.x.assign(static_cast<std::size_t>(r.n) * r.columns, 0.0);
  std::copy(data.x.begin(), data.x.end(), a.x.begin());
  // Converted before multiplying, so the product is formed in size_t. For n = 2000 this is 1999000
  // slots.
  std::size_t nd = std::size_t(r.n) * (r.n - 1) / 2;
  // Decides only for n below 11: n = 10 has 45 pairs but needs 50 values, while n = 2000 has far
  // more pairs than the 10000 needed.
  if (r.five_number) nd = std::max(nd, std::size_t(5) * r.n);
  a.d.assign(r.triangle ? nd : 0, 0.0);
  a.v.assign(static_cast<std::size_t>(r.p), 0.0);
  a.u.assign(static_cast<std::size_t>(r.p) * r.p, 0.0);
  a.w = a.u;
  a.r = a.u;
  a.ic.resize(static_cast<std::size_t>(r.n));
  // Each observation starts as its own group, labelled 1 to n in order of first appearance, which
  // is what the group count n in the calls below relies on.
  for (int i = 0; i < r.n; ++i) a.ic[std::size_t(i)] = i + 1;
  a.ia.assign(std::size_t(r.n), 0);
  a.ib.assign(std::size_t(r.n), 0);
  return a;
}

const std::vector<Routine>& routines() {
  static const std::vector<Routine> table = {
      {"EII", 2000, 3, 3, true, false,
       [](Arrays& a, int n, int p) {
         // The entry point takes its integers by address, so the counts need named variables. n
         // groups and n - 1 merges run the hierarchy down to one group.
         const int ng = n, ns = n - 1, nd = int(a.d.size());
         hceii_(a.x.data(), &n, &p, a.ic.data(), &ng, &ns, a.v.data(), &nd, a.d.data());
       },
       [](Arrays& a, int n, int p, zelvar_hc_progress_function f, void* c) {
         return zelvar_hc_eii(a.x.data(), n, p, a.ic.data(), n, n - 1, a.v.data(), int(a.d.size()),
                              a.d.data(), f, c);
       }},
      {"E", 2000, 1, 1, true, false,
       [](Arrays& a, int n, int) {
         const int ng = n, ns = n - 1, nd = int(a.d.size());
         hc1e_(a.x.data(), &n, a.ic.data(), &ng, &ns, &nd, a.d.data());
       },
       [](Arrays& a, int n, int, zelvar_hc_progress_function f, void* c) {
         return zelvar_hc_e(a.x.data(), n, a.ic.data(), n, n - 1, int(a.d.size()), a.d.data(), f,
                            c);
       }},
      {"VII", 2000, 3, 3, true, false,
       [](Arrays& a, int n, int p) {
         const int ng = n, ns = n - 1, nd = int(a.d.size());
         hcvii_(a.x.data(), &n, &p, a.ic.data(), &ng, &ns, &a.alpha, a.v.data(), &nd, a.d.data());
       },
       [](Arrays& a, int n, int p, zelvar_hc_progress_function f, void* c) {
         return zelvar_hc_vii(a.x.data(), n, p, a.ic.data(), n, n - 1, &a.alpha, a.v.data(),
                              int(a.d.size()), a.d.data(), f, c);
       }},
      {"V", 2000, 1, 1, true, true,
       [](Arrays& a, int n, int) {
         const int ng = n, ns = n - 1, nd = int(a.d.size());
         hc1v_(a.x.data(), &n, a.ic.data(), &ng, &ns, &a.alpha, &nd, a.d.data());
       },
       [](Arrays& a, int n, int, zelvar_hc_progress_function f, void* c) {
         return zelvar_hc_v(a.x.data(), n, a.ic.data(), n, n - 1, &a.alpha, int(a.d.size()),
                            a.d.data(), f, c);
       }},
      {"VVV", 1600, 3, 4, true, false,
       [](Arrays& a, int n, int p) {
         const int ng = n, ns = n - 1, nd = int(a.d.size());
         // Must equal the 1.0 given to the hooked call below.
         const double beta = 1.0;
         hcvvv_(a.x.data(), &n, &p, a.ic.data(), &ng, &ns, &a.alpha, &beta, a.v.data(), a.u.data(),
                a.w.data(), a.r.data(), &nd, a.d.data());
       },
       [](Arrays& a, int n, int p, zelvar_hc_progress_function f, void* c) {
         return zelvar_hc_vvv(a.x.data(), n, p, a.ic.data(), n, n - 1, &a.alpha, 1.0, a.v.data(),
                              a.u.data(), a.w.data(), a.r.data(), int(a.d.size()), a.d.data(), f,
                              c);
       }},
      {"EEE", 300, 3, 3, false, false,
       [](Arrays& a, int n, int p) {
         // There is no d here, hence no length argument; ia and ib are passed instead.
         const int ng = n, ns = n - 1;
         hceee_(a.x.data(), &n, &p, a.ic.data(), &ng, &ns, a.ia.data(), a.ib.data(), a.v.data(),
                a.u.data(), a.w.data(), a.r.data());
       },
       [](Arrays& a, int n, int p, zelvar_hc_progress_function f, void* c) {
         return zelvar_hc_eee(a.x.data(), n, p, a.ic.data(), n, n - 1, a.ia.data(), a.ib.data(),
                              a.v.data(), a.u.data(), a.w.data(), a.r.data(), f, c);
       }},
  };
  return table;
}

TEST(PublicAgglomeration, SameBitsAsTheEntryPointWithAndWithoutAHook) {
  for (const Routine& r : routines()) {
    SCOPED_TRACE(r.name);
    // Copied three times, since each run destroys its input.
    const Arrays start = arrays_for(r);
    Arrays entry = start, plain = start, hooked = start;
    r.entry(entry, r.n, r.p);
    EXPECT_EQ(r.hooked(plain, r.n, r.p, nullptr, nullptr), ZELVAR_HC_DONE);
    Watch seen;
    EXPECT_EQ(r.hooked(hooked, r.n, r.p, watch, &seen), ZELVAR_HC_DONE);
    EXPECT_TRUE(entry == plain);
    EXPECT_TRUE(entry == hooked);
    // Asked after the triangle's fill and again between merges, in order, never after the
    // last merge.
    ASSERT_GE(seen.calls, 2);
    // At least two calls are certain here, so front() and back() are valid. EEE has no triangle,
    // so its first merge count is left open.
    if (r.triangle) {
      EXPECT_EQ(seen.merges.front(), 0);
    }
    EXPECT_TRUE(std::is_sorted(seen.merges.begin(), seen.merges.end()));
    // A full run makes n - 1 merges, so with n = 2000 the highest count the hook may see is 1998.
    EXPECT_LT(seen.merges.back(), r.n - 1);
  }
}

TEST(PublicAgglomeration, StopsWhenTheHookAsks) {
  for (const Routine& r : routines()) {
    // For routines with a triangle, call 1 comes before any merge; call 2 shows that a run which
    // was first told to continue can still be stopped.
    for (int stop_at : {1, 2}) {
      SCOPED_TRACE(std::string(r.name) + " stop at call " + std::to_string(stop_at));
      Arrays a = arrays_for(r);
      const double alpha = a.alpha;
      Watch seen;
      seen.stop_at = stop_at;
      EXPECT_EQ(r.hooked(a, r.n, r.p, watch, &seen), ZELVAR_HC_CANCELLED);
      EXPECT_EQ(seen.calls, stop_at);  // no call after the stop
      EXPECT_EQ(a.alpha, alpha);       // a stopped run returns no constants
    }
  }
}

TEST(PublicAgglomeration, LimitsGiveNotRun) {
  for (const Routine& r : routines()) {
    SCOPED_TRACE(r.name);
    Arrays a = arrays_for(r);
    Watch seen;
    // One group cannot be merged; labels not numbered by first appearance are refused.
    EXPECT_EQ(r.hooked(a, 1, r.p, watch, &seen), ZELVAR_HC_NOT_RUN);
    // The labels now begin 2, 1, 3; n is valid again in the next call, leaving the label order as
    // the only reason to refuse.
    std::swap(a.ic[0], a.ic[1]);
    EXPECT_EQ(r.hooked(a, r.n, r.p, watch, &seen), ZELVAR_HC_NOT_RUN);
    // Both refused calls share this Watch, so zero means the hook ran in neither.
    EXPECT_EQ(seen.calls, 0);
  }
}

}  // namespace
