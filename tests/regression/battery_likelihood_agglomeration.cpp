// Battery cases of the likelihood agglomerations hcvii_, hc1v_, hceee_ and hcvvv_ and of their
// determinant and group-term helpers detmc2_, det2mc_ and vvvtij_. Recorded are the outputs each
// routine defines (merge pairs and costs, alpha, the EEE table with ia, ib, v(1:2), u(1:2), the
// shared block vvvzel_, the function values); the rest of x, ic and d is scratch. These entry
// points arrived after the baseline, so their golden lines were recorded when they had landed.
#include <vector>

#include "battery.h"
#include "frame/entry_points.h"

namespace {
using battery::Record;
using battery::Stream;

// Runs the likelihood agglomerations and their determinant helpers on seeded inputs and emits one
// record per call. data_for and labels_for build the inputs from a case's seed, and the length
// helpers size the buffers that hold both working values and merge records. The routines overwrite
// their arguments, so every call gets fresh copies and its results are read back out of the same
// arrays. vvvzel_ is shared state: hcvvv_ fills it and vvvtij_ depends on it, so an hcvvv_ call
// has to come first.
struct Case {
  const char* name;
  int n, p, ng, ns;
  int data;  // 0 clustered, 1 identical observations
  std::uint64_t seed;
};

const Case kCases[] = {
    {"full", 30, 3, 30, 29, 0, 91},           {"partial", 30, 3, 30, 8, 0, 92},
    {"one_merge", 20, 2, 20, 1, 0, 93},       {"grouped_start", 36, 3, 12, 11, 0, 94},
    {"identical", 10, 2, 10, 9, 1, 95},       {"two_variables", 25, 2, 25, 24, 0, 96},
    {"five_variables", 40, 5, 40, 39, 0, 97}, {"larger", 150, 4, 150, 149, 0, 98},
};

// Allocates `columns` columns but fills only the first p, so extra ones stay zero. In clustered
// data the centre depends on i % 3 and its sign on the column: i = 2 gives -6 in column 0 and +6
// in column 1, plus noise. Filling column by column makes the one-variable data equal to the first
// column of the wider data with the same seed.
std::vector<double> data_for(const Case& c, int columns, int p) {
  std::vector<double> x(std::size_t(c.n) * std::size_t(columns), 0.0);
  Stream stream(c.seed);
  for (int j = 0; j < p; ++j)
    for (int i = 0; i < c.n; ++i)
      x[std::size_t(i) + std::size_t(j) * std::size_t(c.n)] =
          c.data == 1 ? 1.0 + j : 3.0 * double(i % 3) * (j % 2 ? 1.0 : -1.0) + stream.normal();
  return x;
}

/// Labels 1 .. ng numbered by first appearance.
std::vector<int> labels_for(const Case& c) {
  std::vector<int> ic(static_cast<std::size_t>(c.n));
  // The offset keeps the labels from replaying the random numbers that data_for draws from the
  // same seed.
  Stream stream(c.seed + 1000);
  int used = 0;
  for (int i = 0; i < c.n; ++i) {
    const int left = c.n - i, needed = c.ng - used;
    // A new label is forced once the remaining observations are just enough for the unused labels,
    // so all ng labels occur. With ng = n that holds at every step and gives 1 .. n without a
    // random draw. The order of the conditions matters, because uniform() advances the stream only
    // when it is reached.
    if (used == 0 || left == needed || (used < c.ng && stream.uniform() < 0.4))
      ic[std::size_t(i)] = ++used;
    else
      ic[std::size_t(i)] = 1 + stream.below(used);
  }
  return ic;
}

// The costs and merge records share one array with the triangle of group pairs, so the larger need
// decides. For ng = 30 and ns = 29 that is 435 against 87.
int ward_length(const Case& c) {
  const int triangle = c.ng * (c.ng - 1) / 2, records = 3 * c.ns;
  return triangle > records ? triangle : records;
}

int v_length(const Case& c) {  // hc1v_: five numbers per merge record
  int need = c.ng * (c.ng - 1) / 2;
  if (5 * c.ns > need) need = 5 * c.ns;
  for (int m = 1; m < c.ns; ++m) {
    // After m merges the pairs among the ng - m remaining groups and 5m record values must fit
    // together. For ng = 10 and ns = 9 the triangle and the records both need 45 and the loop
    // reaches at most 41, so the result is 45.
    const int at = (c.ng - m) * (c.ng - m - 1) / 2 + 5 * m;
    if (at > need) need = at;
  }
  return need;
}

// The merge pairs come back in the first ns rows of x's first two columns. They are packed here as
// ns first members followed by ns second members, with n as the column stride; x needs at least
// two columns.
std::vector<double> pairs_of(const std::vector<double>& x, int n, int ns) {
  std::vector<double> pairs(std::size_t(2 * ns));
  for (int m = 0; m < ns; ++m) {
    pairs[std::size_t(m)] = x[std::size_t(m)];
    pairs[std::size_t(ns + m)] = x[std::size_t(n + m)];
  }
  return pairs;
}

void agglomeration_cases(battery::Sink& sink) {
  for (const Case& c : kCases) {
    const std::vector<int> start = labels_for(c);
    const std::size_t p = std::size_t(c.p);
    {
      std::vector<double> x = data_for(c, c.p, c.p), v(p), d(std::size_t(ward_length(c)));
      std::vector<int> ic = start;
      double alpha = 0.05;
      const int nd = int(d.size());
      hcvii_(x.data(), &c.n, &c.p, ic.data(), &c.ng, &c.ns, &alpha, v.data(), &nd, d.data());
      sink.emit(std::string("hcvii_/") + c.name, Record()
                                                     .array("pairs", pairs_of(x, c.n, c.ns))
                                                     .array("costs", d.data(), std::size_t(c.ns))
                                                     .scalar("alpha", alpha));
    }
    {
      // One variable whatever c.p says. The pairs come back split over two arrays, the smaller
      // member in x and the larger in ic.
      std::vector<double> x = data_for(c, 1, 1), d(std::size_t(v_length(c)));
      std::vector<int> ic = start;
      double alpha = 0.05;
      const int nd = int(d.size());
      hc1v_(x.data(), &c.n, ic.data(), &c.ng, &c.ns, &alpha, &nd, d.data());
      sink.emit(std::string("hc1v_/") + c.name, Record()
                                                    .array("smaller", x.data(), std::size_t(c.ns))
                                                    .array("larger", ic.data(), std::size_t(c.ns))
                                                    .array("costs", d.data(), std::size_t(c.ns))
                                                    .scalar("alpha", alpha));
    }
    {
      std::vector<double> x = data_for(c, c.p, c.p), v(p), u(p * p), w(p * p), r(p * p);
      std::vector<int> ic = start, ia(std::size_t(c.ns)), ib(std::size_t(c.ns));
      hceee_(x.data(), &c.n, &c.p, ic.data(), &c.ng, &c.ns, ia.data(), ib.data(), v.data(),
             u.data(), w.data(), r.data());
      // The table: rows 1 .. ns + 1 of the first min(p, 4) columns.
      const int columns = c.p < 4 ? c.p : 4;
      // Row ns exists because ns is below ng, and ng is at most n. For p = 5, n = 40 and ns = 39
      // the table has 4 columns of 40 rows, 160 values.
      std::vector<double> table;
      for (int j = 0; j < columns; ++j)
        for (int i = 0; i <= c.ns; ++i) table.push_back(x[std::size_t(i + j * c.n)]);
      Record record;
      record.array("table", table);
      // The table is narrower than four columns when p is below 4. Cases with p = 2 record both ia
      // and ib, those with p = 3 only ib, and larger p neither.
      if (c.p == 2) record.array("ia", ia);
      if (c.p <= 3) record.array("ib", ib);
      record.array("v12", v.data(), 2).array("u12", u.data(), 2);
      sink.emit(std::string("hceee_/") + c.name, record);
    }
    {
      // hcvvv_ gets one column more than there are variables; data_for leaves it at zero.
      std::vector<double> x = data_for(c, c.p + 1, c.p), v(p), u(p * p), w(p * p), r(p * p),
                          d(std::size_t(ward_length(c)));
      std::vector<int> ic = start;
      double alpha = 0.05;
      const double beta = 1.5;
      const int nd = int(d.size());
      hcvvv_(x.data(), &c.n, &c.p, ic.data(), &c.ng, &c.ns, &alpha, &beta, v.data(), u.data(),
             w.data(), r.data(), &nd, d.data());
      // Copied right after the call, since the next hcvvv_ call fills the same global block again.
      const double block[3] = {vvvzel_.beta, vvvzel_.alpha, vvvzel_.single_term};
      sink.emit(std::string("hcvvv_/") + c.name, Record()
                                                     .array("pairs", pairs_of(x, c.n, c.ns))
                                                     .array("costs", d.data(), std::size_t(c.ns))
                                                     .scalar("alpha", alpha)
                                                     .array("vvvzel", block, 3));
    }
  }
}

// hcvvv_ on wide data: p at the blocked kernels' limit of 64 variables and beyond it, with few
// observations (unions of at most p members take the trace form, the largest ones at p 64 and
// 65 the determinant form), from single observations and from a grouped start.
void wide_vvv_cases(battery::Sink& sink) {
  // Where n equals ng, labels_for gives single observations; the grouped case starts 80
  // observations in 24 groups.
  const Case wide[] = {{"wide_p64", 72, 64, 72, 71, 0, 191},
                       {"wide_p65", 72, 65, 72, 71, 0, 192},
                       {"wide_p65_grouped", 80, 65, 24, 23, 0, 193},
                       {"wide_p128", 40, 128, 40, 39, 0, 194},
                       {"wide_p500", 24, 500, 24, 23, 0, 195}};
  for (const Case& c : wide) {
    const std::size_t p = std::size_t(c.p);
    std::vector<double> x = data_for(c, c.p + 1, c.p), v(p), u(p * p), w(p * p), r(p * p),
                        d(std::size_t(ward_length(c)));
    std::vector<int> ic = labels_for(c);
    double alpha = 0.05;
    const double beta = 1.5;
    const int nd = int(d.size());
    hcvvv_(x.data(), &c.n, &c.p, ic.data(), &c.ng, &c.ns, &alpha, &beta, v.data(), u.data(),
           w.data(), r.data(), &nd, d.data());
    sink.emit(std::string("hcvvv_/") + c.name, Record()
                                                   .array("pairs", pairs_of(x, c.n, c.ns))
                                                   .array("costs", d.data(), std::size_t(c.ns))
                                                   .scalar("alpha", alpha));
  }
}

void determinant_cases(battery::Sink& sink) {
  struct Factor {
    const char* name;
    int p;
    std::uint64_t seed;
    int zero_at;  // a diagonal entry set to 0 (-1: none)
    // A negative value is a marker and not a scale: it flips the sign of r[0], and 0.5 is used as
    // the scale instead.
    double s;
  };
  const Factor factors[] = {
      {"p3", 3, 101, -1, 0.5},           {"p6", 6, 102, -1, 0.25},
      {"zero_diagonal", 4, 103, 2, 0.5}, {"no_variables", 0, 104, -1, 0.5},
      {"zero_scale", 3, 105, -1, 0.0},   {"negative_diagonal", 3, 106, -1, -2.0}};
  // hcvvv_ fills vvvzel_ for vvvtij_ (alpha 0.05, beta 1.5).
  {
    const Case c = kCases[0];
    // The lengths 3 and 9 are p and p * p for kCases[0], so they must change if its p does. The
    // outputs are dropped; the call is made for what it leaves in vvvzel_, whichever cases ran
    // before.
    std::vector<double> x = data_for(c, c.p + 1, c.p), v(3), u(9), w(9), r(9),
                        d(std::size_t(ward_length(c)));
    std::vector<int> ic = labels_for(c);
    double alpha = 0.05;
    const double beta = 1.5;
    const int nd = int(d.size());
    hcvvv_(x.data(), &c.n, &c.p, ic.data(), &c.ng, &c.ns, &alpha, &beta, v.data(), u.data(),
           w.data(), r.data(), &nd, d.data());
  }
  for (const Factor& f : factors) {
    // At least one element is allocated so that p = 0 still comes with a valid pointer; the
    // routines receive f.p itself.
    const std::size_t p = std::size_t(f.p > 0 ? f.p : 1);
    std::vector<double> r(p * p, 0.0);
    Stream stream(f.seed);
    // Builds an upper triangle in column-major order with a diagonal in [0.5, 1.5) and zeros below
    // it.
    for (std::size_t j = 0; j < p; ++j)
      for (std::size_t i = 0; i <= j; ++i)
        r[i + j * p] = i == j ? 0.5 + stream.uniform() : stream.normal();
    // Diagonal entry k lies at k * (p + 1): for p = 4 and zero_at = 2 that is index 10, row 2 of
    // column 2.
    if (f.zero_at >= 0) r[std::size_t(f.zero_at) * (p + 1)] = 0.0;
    if (f.s < 0) r[0] = -r[0];
    const double s = f.s < 0 ? 0.5 : f.s;
    const double det = detmc2_(&f.p, r.data());
    const double scaled = det2mc_(&f.p, r.data(), &s);
    const int l = 4;
    const double t = 2.75;
    const double term = vvvtij_(&l, &f.p, r.data(), &s, &t);
    // r is recorded after all three calls, so a change made to it by any of them would show in all
    // three lines.
    sink.emit(std::string("detmc2_/") + f.name, Record().array("r", r).scalar("value", det));
    sink.emit(std::string("det2mc_/") + f.name, Record().array("r", r).scalar("value", scaled));
    sink.emit(std::string("vvvtij_/") + f.name, Record().array("r", r).scalar("value", term));
  }
}

}  // namespace

// Each group builds its own buffers, and determinant_cases refills vvvzel_ itself, so the order
// here decides the order of the emitted records.
BATTERY_FAMILY(likelihood_agglomeration) {
  agglomeration_cases(sink);
  wide_vvv_cases(sink);
  determinant_cases(sink);
}
