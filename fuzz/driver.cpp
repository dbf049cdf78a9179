// The fuzz driver (see driver.h).
#include "driver.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "catalogue.h"
#include "rule.h"

namespace reliability {
namespace {

// Turns a fuzz input into one library call and judges the result. examine() takes an entry point
// with the first byte, and a FuzzSource supplies the rest while a Frame is built: raw scalars come
// first, adjust_scalars() then fits dependent ones to the sizes, and array elements follow. A copy
// of the frame from before the call is what the checks compare against and what the report
// describes. fuzz_one() turns a finding into an abort, while examine() alone returns it as text.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kSubnormal = 4.9406564584124654e-324;

// Indexed by b - 244 for bytes 244 to 255, so the twelve entries and the threshold 244 in the
// callers must change together.
const double kHostile[12] = {
    kNaN, kInf, -kInf, 0.0, -0.0, 1e308, -1e308, kSubnormal, -1.0, 1e-300, 2.2250738585072014e-308,
    1e154};

bool named(const ArgShape& arg, std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (arg.name == name) return true;
  return false;
}

// Sizes on both sides of every size the kernels switch at (kernels/tuning.h, kernels/lanes.h):
// p around a Quad (4), a lane group (8), 16 (the union lanes of the VVV agglomeration and the
// variable blocks of the wide log densities), 64 (the blocked kernels and their stack blocks),
// 256 (the wide stack blocks) and 259 (the observation sums' row width); G around the
// components across lanes (3 to 4), the distance batch (8), the component batches and the
// pooled factor (32) and the stored log proportions (64 columns with the noise column); n around
// the lane groups (4, 8, 16), the scatter blocks and sum chunks (32), the VVV agglomeration's
// blocks of slots and the distance chunks (128) and the column chunks (512). Each row keeps the
// other sizes small, so that a call stays fast; `linear` rows (p of several thousand, around
// the 4096 stored reciprocals of the diagonal log densities) only for the groups whose arrays
// grow with p, not p^2.
struct Shape {
  int n, p, G;
  bool linear;
};
const Shape kShapes[] = {
    {6, 3, 2, false},    {6, 4, 2, false},   {6, 5, 2, false},   {9, 7, 2, false},
    {9, 8, 2, false},    {9, 9, 2, false},   {18, 15, 2, false}, {18, 16, 2, false},
    {18, 17, 2, false},  {8, 63, 2, false},  {8, 64, 2, false},  {8, 65, 2, false},
    {70, 64, 1, false},  {70, 65, 1, false}, {70, 66, 2, false}, {6, 255, 2, false},
    {6, 256, 2, false},  {6, 257, 2, false}, {5, 259, 1, false}, {5, 260, 1, false},
    {12, 2, 3, false},   {12, 2, 4, false},  {12, 2, 5, false},  {20, 3, 8, false},
    {20, 3, 9, false},   {40, 2, 31, false}, {40, 2, 32, false}, {40, 2, 33, false},
    {70, 2, 63, false},  {70, 2, 64, false}, {70, 2, 65, false}, {40, 65, 32, false},
    {40, 65, 33, false}, {15, 2, 2, false},  {16, 2, 2, false},  {17, 3, 2, false},
    {31, 2, 2, false},   {32, 3, 2, false},  {33, 2, 3, false},  {127, 2, 2, false},
    {128, 3, 2, false},  {129, 2, 3, false}, {511, 6, 3, false}, {512, 8, 4, false},
    {513, 6, 3, false},  {3, 4096, 1, true}, {3, 4097, 2, true}, {4, 2048, 3, true}};

bool grows_linearly(const char* group) {
  return std::strcmp(group, "spherical") == 0 || std::strcmp(group, "diagonal") == 0;
}
/// Whether a group takes a row of the table: the linear rows as above, and no n of several
/// hundred for the agglomerations, whose thresholds in n lie below (8, 32, 128) and whose cost
/// grows as n^3 (hceee_ at n 511 runs for minutes under the sanitizers).
bool takes(const Shape& shape, const char* group) {
  if (shape.linear && !grows_linearly(group)) return false;
  return shape.n <= 200 || std::strcmp(group, "agglomeration") != 0;
}

class FuzzSource : public Source {
 public:
  FuzzSource(const std::uint8_t* data, std::size_t size, const char* group)
      : data_(data), size_(size), group_(group) {
    std::uint64_t h = 0x9e3779b97f4a7c15ull ^ size;
    for (std::size_t i = 0; i < size && i < 64; ++i) h = (h ^ data[i]) * 0x100000001b3ull;
    tail_ = h;
  }
  // Past the end of the input, ordinary bytes (never the hostile top twelve) from a stream
  // seeded by the input, so that the wide shapes get varied data rather than one repeated value.
  std::uint8_t byte() {
    if (at_ < size_) return data_[at_++];
    std::uint64_t z = (tail_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return std::uint8_t((z ^ (z >> 31)) % 244);
  }

  int scalar_int(const EntryPoint&, const ArgShape& arg) override {
    const std::uint8_t b = byte();
    if (arg.name == "n") {
      static const int palette[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 17, 0, -1, 3, 5};
      return palette[b % 16];
    }
    if (named(arg, {"p"})) {
      static const int palette[] = {1, 2, 3, 4, 2, 3, 5, 0, -1};
      return palette[b % 9];
    }
    if (arg.name == "G") {
      static const int palette[] = {1, 2, 3, 2, 4, 0, -1};
      return palette[b % 7];
    }
    if (named(arg, {"equal_pro", "factored", "transpose", "upper"})) {
      static const int palette[] = {0, 1, 2, -1};
      return palette[b % 4];
    }
    // Yields 0, 1 or 2, with no out-of-range value, unlike the flags above.
    if (arg.name == "input_form") return b % 3;
    if (named(arg, {"max_iter", "max_inner"})) return limit(b);
    // Lengths and indices relative to the call's sizes: adjust_scalars() maps the byte.
    return b;
  }

  double scalar_double(const EntryPoint&, const ArgShape& arg) override {
    const std::uint8_t b = byte();
    if (arg.name == "eps") {
      static const double palette[] = {0.0,   1e-10, 1e-3,   -1.0,       kNaN, kInf,
                                       1e308, 0.5,   1e-300, kSubnormal, 0.0,  1e-12};
      return palette[b % 12];
    }
    if (named(arg, {"tol", "tol_inner"})) return tol_ = tolerance(b);
    if (arg.name == "noise_density") {
      static const double palette[] = {0.0,  0.0,   0.0, 0.01, 1e-3,   -1.0,       kNaN,
                                       kInf, 1e308, 1.0, 0.0,  1e-300, kSubnormal, 0.0};
      return palette[b % 14];
    }
    if (named(arg, {"alpha", "beta", "s", "t"})) return b >= 244 ? kHostile[b - 244] : b / 16.0;
    // Ordinary bytes 0 to 243 give steps of 1/8 from -15.25 to 15.125.
    return b >= 244 ? kHostile[b - 244] : (b - 122) / 8.0;
  }

  int element_int(const EntryPoint&, const ArgShape& arg, std::size_t index,
                  std::size_t count) override {
    const std::uint8_t b = byte();
    if (arg.name == "ic") {
      if (index == 0) {
        arbitrary_labels_ = b >= 224;
        used_ = 0;
      }
      if (arbitrary_labels_) {
        static const int palette[] = {1, 2, 3, 0, -1, 4, 1000000};
        if (b % 8 == 7) return int(count) + 1;
        return palette[b % 7];
      }
      // Numbered by first appearance; the last labels are new where ng needs them.
      const long long left = (long long)count - (long long)index;
      const long long need = groups_ - used_;
      if (used_ == 0 || left <= need || (used_ < groups_ && b % 3 == 0)) return ++used_;
      return 1 + b % used_;
    }
    // (Outer, inner) limit pairs: at most 1000 here, since the tolerances that follow may be 0
    // or NaN, and a fit may then run to its limit.
    if (named(arg, {"max_iter"})) return limit(b) > iteration_cap_ ? iteration_cap_ : limit(b);
    return int(b) - 64;
  }

  double element_double(const EntryPoint& entry, const ArgShape& arg, std::size_t,
                        std::size_t) override {
    const std::uint8_t b = byte();
    if (arg.name == "tol") return tolerance(b);
    // For an entry on the open list, bytes from 244 up fall through to the ordinary formulas below
    // instead.
    if (b >= 244 && !known_open(entry.name, Open::OrdinaryArrays)) return kHostile[b - 244];
    // The offset keeps the smallest value at 0.25, so these are strictly positive.
    if (named(arg, {"sigsq", "scale", "shape", "alpha"})) return 0.25 + b / 32.0;
    // Adding 1 keeps a zero byte from giving a zero proportion; the values are not scaled to sum
    // to one.
    if (named(arg, {"pro"})) return (b + 1) / 256.0;
    if (named(arg, {"z"})) return b / 243.0;
    return (b - 122) / 8.0;
  }

  void adjust_scalars(const EntryPoint& entry, std::vector<long long>& v) override {
    auto at = [&](const char* name) -> long long* {
      const int i = entry.index_of(name);
      return i < 0 ? nullptr : &v[std::size_t(i)];
    };
    // At most 1000 iterations. A limit of 2^31 - 1 is the caller's choice, and a fit that
    // oscillates above its tolerance then runs for hours (emeee_ on 12 near-singular rows with
    // tol 1e-10 did); that is no fault, but it stalls the fuzzer. The hostile-values test covers
    // the huge limits.
    // One input in four takes its sizes from the threshold table instead, with at most ten
    // iterations: a wide fit is slow per iteration.
    if (byte() % 4 == 0) {
      std::vector<const Shape*> shapes;
      for (const Shape& shape : kShapes)
        if (takes(shape, group_)) shapes.push_back(&shape);
      const Shape& shape = *shapes[byte() % shapes.size()];
      const auto set = [&](const char* name, int value) {
        if (long long* size = at(name)) *size = value;
      };
      set("n", shape.n);
      set("p", shape.p);
      set("G", shape.G);
      iteration_cap_ = 10;
    }
    for (const char* name : {"max_iter", "max_inner"})
      if (long long* m = at(name); m && *m > iteration_cap_) *m = iteration_cap_;
    const bool keep_sizes = known_open(entry.name, Open::SizesOutsideLimits);
    for (const char* size : {"n", "p", "G"})
      if (long long* s = at(size); s && keep_sizes && *s < 1) *s = 1;
    long long *n = at("n"), *p = at("p");
    const long long nn = n ? *n : 0, pp = p ? *p : 1;
    const long long pos_p = pp > 0 ? pp : 0;
    if (long long* ng = at("ng")) {
      const long long palette[] = {nn, nn, nn - 1, 2, 3, 1, 0, nn + 1};
      *ng = palette[*ng % 8];
      groups_ = *ng > 0 ? *ng : 0;
      if (long long* ns = at("ns")) {
        const long long options[] = {*ng - 1, *ng - 1, 1, 2, *ng, 0, -1, *ng + 3};
        *ns = options[*ns % 8];
      }
      if (long long* nd = at("nd")) {
        const long long g = *ng > 0 ? *ng : 0, s = at("ns") && *at("ns") > 0 ? *at("ns") : 0;
        long long need = g * (g - 1) / 2 > 3 * s ? g * (g - 1) / 2 : 3 * s;
        // hc1v_ needs more than the Ward routines; give it room.
        if (std::strcmp(entry.name, "hc1v_") == 0) need += 2 * nn + 2;
        const long long options[] = {need, need, need + 5, need - 1, 0, need + 1};
        *nd = options[*nd % 6];
      }
    }
    if (std::strcmp(entry.name, "wardsw_") == 0) {
      long long *i = at("i"), *j = at("j");
      *j = 2 + *j % 7;
      *i = 1 + *i % (*j - 1);
    }
    if (long long* s = at("s")) *s = 1 + *s % 3;
    if (long long* l = at("l")) *l = 1 + *l % 6;
    if (long long* ldr = at("ldr")) *ldr = (pos_p > 0 ? pos_p : 1) + *ldr % 3;
    if (long long* ld = at("ldchol")) *ld = (pos_p > 0 ? pos_p : 1) + *ld % 2;
    if (long long* lwork = at("lwork")) {
      if (std::strcmp(entry.name, "zelvol_") == 0) {
        const long long need = pp == 1 ? 1 : 1 + 6 * pos_p + 2 * pos_p * pos_p;
        const long long options[] = {need, need + 7, need, -1};
        *lwork = options[*lwork % 4];
      } else {
        const long long need = 5 * pos_p > 1 ? 5 * pos_p : 1;
        const long long options[] = {need, need + 3, 10 * pos_p + 20};
        *lwork = options[*lwork % 3];
      }
    }
    if (long long* liwork = at("liwork")) {
      const long long need = pp == 1 ? 1 : (3 + 5 * pos_p > 6 * pos_p ? 3 + 5 * pos_p : 6 * pos_p);
      const long long options[] = {need, need + 2, need, -1};
      *liwork = options[*liwork % 4];
      if (*liwork < 0 && at("lwork") && *at("lwork") >= 0) *liwork = need;
    }
  }

 private:
  static int limit(std::uint8_t b) {
    static const int palette[] = {1, 2, 3, 5, 20, 100, 0, -1, INT_MAX, 2, 3, 10};
    return palette[b % 12];
  }
  static double tolerance(std::uint8_t b) {
    static const double palette[] = {1e-5, 1e-10, 0.0, -1.0, kNaN, kInf, 1e308, 0.1, 1e-5, 0.0};
    return palette[b % 10];
  }

  const std::uint8_t* data_;
  std::size_t size_;
  const char* group_;
  std::uint64_t tail_;
  std::size_t at_ = 0;
  int iteration_cap_ = 1000;
  bool arbitrary_labels_ = false;
  double tol_ = 0;
  // groups_ is the number of distinct labels aimed for, used_ the highest one handed out so far.
  long long groups_ = 0, used_ = 0;
};

// Static storage lets a signal handler read the description without allocating; longer text is cut
// to fit.
char last_call_text[1024];

}  // namespace

const char* last_call() { return last_call_text; }

std::string examine(const std::uint8_t* data, std::size_t size, const char* group) {
  static std::vector<const EntryPoint*> entries;
  static const char* cached_group = nullptr;
  if (cached_group != group) {
    entries.clear();
    for (const EntryPoint& entry : catalogue())
      if (std::strcmp(entry.group, group) == 0) entries.push_back(&entry);
    cached_group = group;
  }
  if (entries.empty() || size == 0) return "";
  FuzzSource source(data, size, group);
  const EntryPoint& entry = *entries[source.byte() % entries.size()];
  Frame frame(entry, source);
  const Frame before(frame);
  std::snprintf(last_call_text, sizeof last_call_text, "%s", before.describe().c_str());
  frame.call();
  const std::string guard = guard_violation(frame);
  if (!guard.empty())
    return std::string(entry.name) + " memory: " + guard + "\n    call: " + before.describe();
  const std::string no_op = no_op_violation(before, frame);
  if (!no_op.empty())
    return std::string(entry.name) + " no-op: " + no_op + "\n    call: " + before.describe();
  const std::string rule = rule_violation(before, frame);
  if (!rule.empty() && !known_open(entry.name, Open::NonFiniteSuccess))
    return std::string(entry.name) + " rule: " + rule + "\n    call: " + before.describe();
  return "";
}

}  // namespace reliability

// BLAS and LAPACK report an illegal argument through xerbla_, whose reference version prints
// and stops the process (with status 0, which a fuzzer would not see as a crash). The library
// must never make such a call, so the harness's xerbla_ reports it as a finding.
extern "C" __attribute__((visibility("default"))) void xerbla_(const char* name, const int* info,
                                                               std::size_t length) {
  // Fortran strings carry a separate length and no terminator, hence the bounded %.*s.
  std::fprintf(stderr, "\n*** BLAS/LAPACK %.*s rejected argument %d during %s\n", int(length), name,
               *info, reliability::last_call());
  std::abort();
}

namespace reliability {

int fuzz_one(const std::uint8_t* data, std::size_t size, const char* group) {
  const std::string finding = examine(data, size, group);
  if (!finding.empty()) {
    std::fprintf(stderr, "\n*** %s\n", finding.c_str());
    // Aborting makes the finding look like a crash, so libFuzzer saves the input.
    std::abort();
  }
  return 0;
}

}  // namespace reliability
