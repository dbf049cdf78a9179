// A catalogue of the library's entry points for the reliability harnesses (fuzz targets,
// allocation, concurrency and hostile-value tests), reached only through the public header.
//
// Every entry point is one row: its name, its family and group, and a signature string naming its
// arguments in order with the length of each array, e.g.
//   "equal_pro x[n] n G noise_density mu[G] sigsq[1] pro[K] max_iter tol eps z[n*K]"
// A plain name is a scalar; name[expr] an array of expr elements, where expr uses + - * /,
// max(a, b), integers, the values of the call's integer scalars by name (clamped at 0) and
// K = G + (noise_density > 0). The element types come from the function's own signature, so a
// signature that disagrees with the header in arity or type is caught when the table is built.
//
// A Frame holds one call's arguments: every argument (scalars too) in its own buffer, exactly
// as long as required, between guard zones filled with a canary pattern and, under
// AddressSanitizer, poisoned for the duration of the call, so that any read or write outside
// the caller's arrays is reported. The values come from a Source: fuzzer bytes, or the
// seeded valid inputs of the tests.
//
// Every entry point is referenced directly, so one that the library lacks is a link error.
#ifndef ZELVAR_TESTS_RELIABILITY_CATALOGUE_H
#define ZELVAR_TESTS_RELIABILITY_CATALOGUE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace reliability {

enum class Family { Kernel, Normalization, Den, Es, Ms, Em, Me, Hc, Mvn, Utility };
enum class ArgType { Int, Double };

struct ArgShape {
  std::string name;
  std::string size;  // empty: a scalar
  ArgType type = ArgType::Double;
  bool is_const = false;
  bool scalar() const { return size.empty(); }
};

struct EntryPoint {
  const char* name;
  const char* group;  // univariate, spherical, diagonal, ellipsoidal, orientation, kernels,
                      // agglomeration, utilities: one fuzz target each
  Family family;
  std::vector<ArgShape> args;
  bool returns_double = false;
  void (*erased)() = nullptr;
  void (*call)(void (*erased)(), void* const* slots, double* result) = nullptr;

  int index_of(const char* arg) const;  // -1 when absent
  bool shares_state() const;            // hcvvv_ and vvvtij_ share the block vvvzel_
};

/// Every entry point of the header.
const std::vector<EntryPoint>& catalogue();
const EntryPoint* find_entry(const std::string& name);
const void* library_anchor();

/// Where a Frame takes its values from.
class Source {
 public:
  virtual ~Source() = default;
  /// An integer scalar (sizes, flags, limits, lengths).
  virtual int scalar_int(const EntryPoint& entry, const ArgShape& arg) = 0;
  virtual double scalar_double(const EntryPoint& entry, const ArgShape& arg) = 0;
  /// Element `index` of an array argument, after every scalar is known.
  virtual int element_int(const EntryPoint& entry, const ArgShape& arg, std::size_t index,
                          std::size_t count) = 0;
  virtual double element_double(const EntryPoint& entry, const ArgShape& arg, std::size_t index,
                                std::size_t count) = 0;
  /// Last word on the scalars before arrays are sized: documented preconditions that the
  /// harness keeps (for instance wardsw_'s 1 <= i < j) go here.
  virtual void adjust_scalars(const EntryPoint&, std::vector<long long>& /*values*/) {}
};

class Frame {
 public:
  static constexpr std::size_t kGuardBytes = 32;
  static constexpr std::size_t kMaxArguments = 24;

  Frame(const EntryPoint& entry, Source& source);
  Frame(const Frame& other);
  Frame& operator=(const Frame&) = delete;

  const EntryPoint& entry() const { return *entry_; }
  /// Runs the call, with the guards poisoned under AddressSanitizer.
  void call();
  /// Names of the arguments whose guard zones changed (empty: none).
  std::vector<std::string> damaged_guards() const;
  bool unchanged_since(const Frame& before) const;  // every argument's bytes equal
  bool same_bytes(const Frame& other) const;        // arguments and result equal

  std::size_t count(int arg) const { return buffers_[std::size_t(arg)].count; }
  int* ints(int arg) { return static_cast<int*>(data(arg)); }
  double* doubles(int arg) { return static_cast<double*>(data(arg)); }
  const int* ints(int arg) const { return static_cast<const int*>(data(arg)); }
  const double* doubles(int arg) const { return static_cast<const double*>(data(arg)); }
  double result() const { return result_; }
  /// The value of an integer scalar as generated (before the call).
  long long scalar_value(const char* name) const;
  std::string describe() const;  // the scalars and array lengths, for reports

 private:
  struct Buffer {
    std::vector<unsigned char> bytes;  // guard, data, guard
    std::size_t count = 0;
    std::size_t element = 0;
  };
  void* data(int arg) const;
  const EntryPoint* entry_;
  std::vector<Buffer> buffers_;
  std::vector<long long> scalars_;
  double result_ = 0;
};

/// Evaluates a size expression of a signature against the integer scalars.
long long evaluate_size(const std::string& expr, const EntryPoint& entry,
                        const std::vector<long long>& scalars, long long K);

}  // namespace reliability

#endif  // ZELVAR_TESTS_RELIABILITY_CATALOGUE_H
