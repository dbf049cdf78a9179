// The regression battery's harness: case registry, exact-bit records and seeded data.
//
// A family (one battery_<family>.cpp file) registers one function with BATTERY_FAMILY(<family>);
// the function makes its calls and hands each call's outputs to the sink as one Record. A Record
// is one text line: the case name, then for every output array its name and a 64-bit hash of its
// exact bytes, and for every output scalar its exact value (hexadecimal floating point, or the
// integer). Two builds agree on a case exactly when they print the same line.
//
// The data come from a splitmix64 stream turned into doubles by +, -, * and / only (no libm), so
// the inputs are the same bits in every build and with every compiler flag the project uses.
#ifndef ZELVAR_TESTS_REGRESSION_BATTERY_H
#define ZELVAR_TESTS_REGRESSION_BATTERY_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace battery {

/// FNV-1a over the bytes of a buffer, continued from `hash`.
std::uint64_t hash_bytes(const void* data, std::size_t bytes,
                         std::uint64_t hash = 0xcbf29ce484222325ull);

/// The outputs of one call, in the order they are added.
class Record {
 public:
  Record& array(const char* name, const double* data, std::size_t count);
  Record& array(const char* name, const std::vector<double>& values) {
    return array(name, values.data(), values.size());
  }
  Record& array(const char* name, const int* data, std::size_t count);
  Record& array(const char* name, const std::vector<int>& values) {
    return array(name, values.data(), values.size());
  }
  Record& scalar(const char* name, double value);
  Record& scalar(const char* name, int value);
  const std::string& fields() const { return fields_; }

 private:
  std::string fields_;
};

/// Receives the records of one family's cases.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void emit(const std::string& case_name, const Record& record) = 0;
};

using FamilyFunction = void (*)(Sink&);
struct Family {
  const char* name;
  FamilyFunction run;
};
/// Every family registered by the battery_<family>.cpp files linked into the program.
std::vector<Family>& families();
struct RegisterFamily {
  RegisterFamily(const char* name, FamilyFunction run) { families().push_back({name, run}); }
};

#define BATTERY_FAMILY(name)                                                                    \
  static void battery_family_##name(::battery::Sink& sink);                                     \
  static const ::battery::RegisterFamily battery_register_##name{#name, battery_family_##name}; \
  static void battery_family_##name(::battery::Sink& sink)

/// splitmix64, with doubles made by arithmetic alone.
class Stream {
 public:
  explicit Stream(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next();
  /// Uniform on [0, 1), 53 random bits.
  double uniform() { return double(next() >> 11) * 0x1.0p-53; }
  /// Mean 0, variance 1: (sum of four uniforms - 2) * sqrt(3), the square root as a literal.
  double normal() {
    const double s = uniform() + uniform() + uniform() + uniform();
    return (s - 2.0) * 1.7320508075688772;
  }
  /// 0 .. count - 1.
  int below(int count) { return int(next() % std::uint64_t(count)); }

 private:
  std::uint64_t state_;
};

/// Seeded mixture data: n observations of p variables (column-major), G components with their
/// own centres, per-variable spreads and a correlation between neighbouring variables, and an
/// optional share of uniform background points over the box that holds the clustered ones.
struct Dataset {
  int n = 0, p = 0, G = 0;
  std::vector<double> x;   // n by p
  std::vector<int> label;  // 0 .. G-1, or -1 for a background point
  double box_density = 0;  // 1 / volume of the bounding box (a noise density)
  double& at(int i, int j) { return x[std::size_t(i) + std::size_t(j) * std::size_t(n)]; }
};
struct DataRecipe {
  int n, p, G;
  std::uint64_t seed;
  double separation;         // centres uniform in [-separation, separation]^p
  double background = 0;     // fraction of background points
  bool correlated = true;    // neighbouring variables correlated within a component
  int constant_column = -1;  // this column set to one value for every observation
};
Dataset make_dataset(const DataRecipe& recipe);

/// n by columns memberships: an indicator of `label` (a background point, -1, goes to the last
/// column when columns > G, else to component i mod G).
std::vector<double> indicator(const Dataset& data, int columns);
/// The labels with a share `flip` of them replaced by random components (a rough start).
std::vector<int> rough_labels(const Dataset& data, double flip, std::uint64_t seed);
/// Soft memberships near the labels: each row positive, summing to about 1.
std::vector<double> soft_memberships(const Dataset& data, int columns, std::uint64_t seed);

/// Fills a buffer with a recognizable finite pattern, so that what a call leaves unwritten is
/// recorded as that pattern.
void fill_pattern(std::vector<double>& values, double base);

}  // namespace battery

#endif  // ZELVAR_TESTS_REGRESSION_BATTERY_H
