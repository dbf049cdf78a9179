// Battery cases of the Ward agglomerations hceii_ and hc1e_ and the slot exchange wardsw_.
// Recorded are the outputs the routines define (merge pairs and costs); the rest of x, ic and d
// is scratch.
#include <vector>

#include "battery.h"
#include "frame/entry_points.h"

namespace {
using battery::Record;
using battery::Stream;

/// Labels 1 .. ng numbered by first appearance, observation 1 carrying label 1.
std::vector<int> first_appearance_labels(int n, int ng, std::uint64_t seed) {
  Stream stream(seed);
  std::vector<int> ic(static_cast<std::size_t>(n));
  int used = 0;
  for (int i = 0; i < n; ++i) {
    const int left = n - i, new_needed = ng - used;
    // A new label is forced once the observations left just match the labels still unused, so all
    // ng appear provided ng <= n. With n = 4 and ng = 3, reusing label 1 at i = 1 leaves two
    // observations for two labels, and both open new ones.
    if (used == 0 || left == new_needed || (used < ng && stream.uniform() < 0.3)) {
      ic[std::size_t(i)] = ++used;
    } else {
      ic[std::size_t(i)] = 1 + stream.below(used);
    }
  }
  return ic;
}

// ng is the number of starting groups and ns the number of merges; each merge removes one group,
// so ns stays at most ng - 1.
struct HcCase {
  const char* name;
  int n, p, ng, ns;
  int extra_nd;  // beyond the smallest length that holds triangle and records
  int data;      // 0 clustered, 1 identical observations, 2 the values 0, 1, 2
  std::uint64_t seed;
};

const HcCase kHcCases[] = {
    {"full", 50, 3, 50, 49, 0, 0, 71},
    {"partial", 50, 3, 50, 10, 0, 0, 72},
    {"one_merge", 30, 3, 30, 1, 0, 0, 73},
    {"two_groups", 2, 2, 2, 1, 0, 0, 74},
    {"grouped_start", 60, 3, 20, 19, 0, 0, 75},
    {"grouped_partial", 60, 2, 25, 7, 0, 0, 76},
    {"identical", 12, 2, 12, 11, 0, 1, 77},
    {"spare_length", 40, 4, 40, 39, 777, 0, 78},
    {"many_variables", 80, 10, 80, 79, 0, 0, 79},
    {"tie_example", 3, 2, 3, 2, 0, 2, 80},
    {"large", 1500, 2, 1500, 1499, 0, 0, 81},
};

// `p` is separate from c.p because the one-variable routine takes a single column. Filling column
// by column makes that column identical to the first one given to hceii_.
std::vector<double> hc_data(const HcCase& c, int p) {
  std::vector<double> x(std::size_t(c.n) * std::size_t(p));
  Stream stream(c.seed);
  for (int j = 0; j < p; ++j)
    for (int i = 0; i < c.n; ++i) {
      double& t = x[std::size_t(i) + std::size_t(j) * std::size_t(c.n)];
      if (c.data == 1)
        t = 1.5 + j;
      else if (c.data == 2)
        t = double(i) + (j == 0 ? 0.0 : 1.0);
      else
        t = 4.0 * double(i % 4) + stream.normal();
    }
  return x;
}

int record_length(const HcCase& c) {
  // The triangle holds one entry per pair of groups, the records three per merge. "full" needs
  // max(1225, 147) = 1225, while "tie_example" needs max(3, 6) = 6.
  const int triangle = c.ng * (c.ng - 1) / 2, records = 3 * c.ns;
  return (triangle > records ? triangle : records) + c.extra_nd;
}

void ward_cases(battery::Sink& sink) {
  for (const HcCase& c : kHcCases) {
    // When ng equals n every observation is its own group; otherwise labels are drawn from a seed
    // shifted by 100, apart from the data's stream.
    const std::vector<int> start = c.ng == c.n ? [&] {
      std::vector<int> ic(static_cast<std::size_t>(c.n));
      for (int i = 0; i < c.n; ++i) ic[std::size_t(i)] = i + 1;
      return ic;
    }()
                                               : first_appearance_labels(c.n, c.ng, c.seed + 100);
    const int nd = record_length(c);
    {
      std::vector<double> x = hc_data(c, c.p), v(std::size_t(c.p), 0.0), d(std::size_t(nd), 0.0);
      std::vector<int> ic = start;
      hceii_(x.data(), &c.n, &c.p, ic.data(), &c.ng, &c.ns, v.data(), &nd, d.data());
      // The merge pairs come back in the first ns rows of the first two columns of x, so p must be
      // at least 2 here.
      std::vector<double> pairs(std::size_t(2 * c.ns));
      for (int m = 0; m < c.ns; ++m) {
        pairs[std::size_t(m)] = x[std::size_t(m)];
        pairs[std::size_t(c.ns + m)] = x[std::size_t(c.n + m)];
      }
      sink.emit(std::string("hceii_/") + c.name,
                Record().array("pairs", pairs).array("costs", d.data(), std::size_t(c.ns)));
    }
    {
      // Fresh copies, since the previous call overwrote its x and ic. Here x returns one member of
      // each pair and ic the other.
      std::vector<double> x = hc_data(c, 1), d(std::size_t(nd), 0.0);
      std::vector<int> ic = start;
      hc1e_(x.data(), &c.n, ic.data(), &c.ng, &c.ns, &nd, d.data());
      sink.emit(std::string("hc1e_/") + c.name, Record()
                                                    .array("smaller", x.data(), std::size_t(c.ns))
                                                    .array("larger", ic.data(), std::size_t(c.ns))
                                                    .array("costs", d.data(), std::size_t(c.ns)));
    }
  }
}

void swap_cases(battery::Sink& sink) {
  const int pairs[][2] = {{1, 2}, {3, 7}, {1, 10}, {9, 10}, {2, 10}, {4, 5}, {1, 3}};
  for (const auto& pair : pairs) {
    // 45 = 10 * 9 / 2 slots, the triangle for ten groups, matching the largest index used. The
    // values 1 to 45 are distinct, so any moved entry shows in the hash.
    std::vector<double> d(45);
    for (std::size_t t = 0; t < d.size(); ++t) d[t] = 1.0 + double(t);
    wardsw_(&pair[0], &pair[1], d.data());
    sink.emit("wardsw_/" + std::to_string(pair[0]) + "_" + std::to_string(pair[1]),
              Record().array("d", d));
  }
}

}  // namespace

BATTERY_FAMILY(agglomeration) {
  swap_cases(sink);
  ward_cases(sink);
}
