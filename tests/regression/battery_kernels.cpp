// Battery cases of the kernels drnge_, d2norm_, zelrup_ and of the posterior normalization
// estep2_.
#include <vector>

#include "battery.h"
#include "frame/entry_points.h"

namespace {
using battery::Record;
using battery::Stream;

// Equal arguments give the same vector on every call. The "normal" and "stride_2" norm cases rely
// on this: both use seed 45 and differ only in how the vector is walked.
std::vector<double> values(int count, std::uint64_t seed, double scale) {
  Stream stream(seed);
  std::vector<double> v(static_cast<std::size_t>(count));
  for (double& t : v) t = scale * stream.normal();
  return v;
}

void range_cases(battery::Sink& sink) {
  struct Case {
    const char* name;
    std::vector<double> x;
    int n, stride;
  };
  // Positions 4, 7 and 9 are overwritten with special values. The stride_3 case reads positions 0,
  // 3, 6 and 9, so it meets the subnormal but neither zero.
  std::vector<double> mixed = values(12, 41, 3.0);
  mixed[4] = 0.0;
  mixed[7] = -0.0;
  mixed[9] = 0x1p-1060;  // subnormal
  // Each x must hold at least 1 + (n - 1) * stride values. The diagonal_stride case walks 0, 6,
  // 12, 18 and 24, the diagonal of a 5 by 5 matrix. The empty case still supplies storage, so a
  // read of the first element stays in bounds.
  const Case cases[] = {
      {"empty_reads_first", {2.5, -7.0}, 0, 1},
      {"single", {-3.25}, 1, 1},
      {"mixed", mixed, 12, 1},
      {"stride_3", mixed, 4, 3},
      {"diagonal_stride", values(25, 42, 1.0), 5, 6},
      {"long", values(1001, 43, 1e3), 1001, 1},
  };
  for (const Case& c : cases) {
    std::vector<double> x = c.x;
    // Preset values make the recorded outputs defined even if the call leaves them untouched.
    double smin = -1.0, smax = -1.0;
    drnge_(&c.n, x.data(), &c.stride, &smin, &smax);
    sink.emit(std::string("drnge_/") + c.name,
              Record().array("x", x).scalar("smin", smin).scalar("smax", smax));
  }
}

void norm_cases(battery::Sink& sink) {
  struct Case {
    const char* name;
    std::vector<double> x;
    int n, stride;
  };
  std::vector<double> spread = values(40, 44, 1.0);
  // Every third entry is scaled up and the others down, so large and tiny terms alternate within
  // one norm. In the "huge" and "tiny" cases below, squaring typical entries directly would
  // overflow or underflow a double.
  for (std::size_t t = 0; t < spread.size(); ++t) spread[t] *= t % 3 == 0 ? 1e150 : 1e-150;
  const Case cases[] = {
      {"empty", {4.0}, 0, 1},
      {"single", {-3.0}, 1, 1},
      {"normal", values(37, 45, 2.0), 37, 1},
      {"stride_2", values(37, 45, 2.0), 18, 2},
      {"huge", values(20, 46, 1e300), 20, 1},
      {"tiny", values(20, 47, 1e-300), 20, 1},
      {"zeros", std::vector<double>(9, 0.0), 9, 1},
      {"spread_magnitudes", spread, 40, 1},
  };
  for (const Case& c : cases) {
    std::vector<double> x = c.x;
    double result = -1.0;
    d2norm_(&c.n, x.data(), &c.stride, &result);
    sink.emit(std::string("d2norm_/") + c.name, Record().array("x", x).scalar("result", result));
  }
}

// Rows folded one call at a time into one factor; every call is recorded.
void row_update_cases(battery::Sink& sink) {
  struct Case {
    const char* name;
    int p, ldr, rows;
    std::uint64_t seed;
  };
  const Case cases[] = {
      {"p4", 4, 4, 8, 51}, {"p3_ldr6", 3, 6, 5, 52}, {"p1", 1, 1, 3, 53}, {"p9", 9, 9, 12, 54}};
  for (const Case& c : cases) {
    std::vector<double> r(std::size_t(c.ldr) * std::size_t(c.p), 0.0);
    // Below-diagonal and padding entries carry a pattern the update must not disturb.
    for (int j = 0; j < c.p; ++j)
      for (int i = j + 1; i < c.ldr; ++i) r[std::size_t(i + j * c.ldr)] = 9.5 + i;
    // One stream feeds all rows of a case, so adding rows at the end keeps the earlier ones
    // unchanged.
    Stream stream(c.seed);
    for (int row = 0; row < c.rows; ++row) {
      std::vector<double> v(static_cast<std::size_t>(c.p));
      for (double& t : v) t = stream.normal();
      // The row number counts from 1 and runs past p: the p4 case folds 8 rows into a 4 by 4
      // factor. Because r carries over between calls, a difference in one update can spread to the
      // later lines.
      const int l = row + 1;
      zelrup_(&l, &c.p, v.data(), r.data(), &c.ldr);
      sink.emit(std::string("zelrup_/") + c.name + "/l" + std::to_string(l),
                Record().array("v", v).array("r", r));
    }
  }
}

void normalization_cases(battery::Sink& sink) {
  struct Case {
    const char* name;
    int n, K;
    std::uint64_t seed;
    int variant;  // 0 plain, 1 a switched-off component, 2 rows near -1000, 3 spans beyond 708
  };
  const Case cases[] = {
      {"plain", 37, 3, 61, 0},           {"switched_off", 37, 3, 62, 1},
      {"far_below_range", 21, 4, 63, 2}, {"beyond_cutoff", 19, 3, 64, 3},
      {"one_component", 13, 1, 65, 0},   {"no_rows", 0, 3, 66, 0},
      {"aligned", 16, 2, 67, 0},         {"long", 1003, 5, 68, 0},
  };
  for (const Case& c : cases) {
    Stream stream(c.seed);
    std::vector<double> z(std::size_t(c.n) * std::size_t(c.K));
    // z is drawn before pro from the same stream, so changing the order would change the data of
    // every case that has rows.
    for (double& t : z) t = -1.0 - 4.0 * stream.uniform();
    std::vector<double> pro(std::size_t(c.K));
    // The weights are deliberately left as drawn, not rescaled to sum to one.
    for (double& t : pro) t = 0.2 + stream.uniform();
    if (c.variant == 1) pro[1] = 0.0;
    if (c.variant == 2)
      for (double& t : z) t -= 1000.0;
    // Row i lowers just one entry, in column i % K, by 700 + 2i. Row 0 drops by 700, row 4 by 708
    // and row 18 by 736, so the rows step across the cutoff.
    if (c.variant == 3)
      for (int i = 0; i < c.n; ++i)
        z[std::size_t(i) + std::size_t(c.n) * std::size_t(i % c.K)] -= 700.0 + 2.0 * i;
    if (z.empty()) z.assign(4, 0.5);  // n = 0: z must stay as it is
    double loglik = -1.0;
    estep2_(&c.n, &c.K, pro.data(), z.data(), &loglik);
    sink.emit(std::string("estep2_/") + c.name,
              Record().array("pro", pro).array("z", z).scalar("loglik", loglik));
  }
}

}  // namespace

BATTERY_FAMILY(kernels) {
  range_cases(sink);
  norm_cases(sink);
  row_update_cases(sink);
  normalization_cases(sink);
}
