// Seeded valid arguments (see valid_source.h).
#include "valid_source.h"

#include <cstring>

namespace reliability {
namespace {

// Supplies a value for each argument of an entry point, chosen by the argument's name, so one set
// of rules serves the whole catalogue. valid_frame hands a ValidSource to the Frame, and the four
// overrides answer for integer or real scalars and array elements. Random values share one
// generator state, so a value depends on how many were drawn before it, and a new draw shifts
// later ones.
bool is(const ArgShape& arg, const char* name) { return arg.name == name; }
bool entry_is(const EntryPoint& entry, const char* name) {
  return std::strcmp(entry.name, name) == 0;
}

}  // namespace

double ValidSource::uniform() {
  std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  // The shift keeps 53 bits, which a double holds exactly, so the largest result is 1 - 2^-53 and
  // never 1.
  return double((z ^ (z >> 31)) >> 11) * 0x1.0p-53;
}

// A name with no rule here gets 0, so a new size or length argument needs its own line.
int ValidSource::scalar_int(const EntryPoint& entry, const ArgShape& arg) {
  const int n = shape_.n, p = shape_.p;
  if (is(arg, "n")) return n;
  if (is(arg, "p")) return p;
  if (is(arg, "G")) return shape_.G;
  if (is(arg, "equal_pro")) return shape_.equal_pro;
  if (is(arg, "factored") || is(arg, "input_form") || is(arg, "transpose") || is(arg, "upper"))
    return 1;
  if (is(arg, "max_iter") || is(arg, "max_inner")) return shape_.max_iter;
  if (is(arg, "ng")) return n;
  if (is(arg, "ns")) return n - 1;
  if (is(arg, "nd")) {
    // The triangle is the larger only above n = 6: n = 4 gives max(6, 9) + 10 = 19, n = 30 gives
    // 435 + 62 = 497.
    const int triangle = n * (n - 1) / 2, records = 3 * (n - 1);
    // hc1v_ keeps more per merge than the Ward routines: give every routine ample room.
    return (triangle > records ? triangle : records) + 2 * n + 2;
  }
  if (is(arg, "l")) return 3;
  if (is(arg, "s")) return 1;
  if (is(arg, "ldr") || is(arg, "ldchol")) return p;
  if (is(arg, "lwork"))
    return entry_is(entry, "zelvol_") ? (p == 1 ? 1 : 1 + 6 * p + 2 * p * p) : 10 * p + 20;
  if (is(arg, "liwork")) return p == 1 ? 1 : (3 + 5 * p > 6 * p ? 3 + 5 * p : 6 * p);
  if (is(arg, "i")) return 1;
  if (is(arg, "j")) return 3;
  return 0;
}

double ValidSource::scalar_double(const EntryPoint&, const ArgShape& arg) {
  if (is(arg, "eps")) return shape_.eps;
  if (is(arg, "tol") || is(arg, "tol_inner")) return shape_.tol;
  if (is(arg, "noise_density")) return shape_.noise_density;
  if (is(arg, "alpha")) return 0.1;
  if (is(arg, "beta")) return 1.0;
  if (is(arg, "s")) return 0.5773502691896258;  // sqrt(1/3), for a group of 3
  if (is(arg, "t")) return 2.0;
  return 0.0;
}

int ValidSource::element_int(const EntryPoint&, const ArgShape& arg, std::size_t index,
                             std::size_t) {
  if (is(arg, "ic")) return int(index) + 1;  // every observation its own group
  // As an array, only the first element follows the shape; documented_no_op tests that one.
  if (is(arg, "max_iter")) return index == 0 ? shape_.max_iter : 20;
  return 0;
}

double ValidSource::element_double(const EntryPoint& entry, const ArgShape& arg, std::size_t index,
                                   std::size_t count) {
  // Shapes may carry sizes of 0 or -1, and these values are divisors below.
  const std::size_t n = std::size_t(shape_.n > 0 ? shape_.n : 1);
  const std::size_t p = std::size_t(shape_.p > 0 ? shape_.p : 1);
  const int G = shape_.G > 0 ? shape_.G : 1;
  if (is(arg, "x")) {
    // Three groups along alternating directions, spread 1.
    const std::size_t i = index % n, j = index / n;
    // Row 1 centres on -4, 4, -4 and row 2 on -8, 8, -8, whatever G is.
    const double centre = 4.0 * double(i % 3) * (j % 2 ? 1.0 : -1.0);
    return centre + 2.0 * (uniform() - 0.5);
  }
  if (is(arg, "mu")) {
    const std::size_t j = index % p, k = index / p;
    // The centres repeat after three components, so with G = 5 component 3 has the mean of
    // component 0.
    return 4.0 * double(k % 3) * (j % 2 ? 1.0 : -1.0) + 0.3;
  }
  // Dividing by the array's own length makes the proportions sum to 1.
  if (is(arg, "pro")) return 1.0 / double(count);
  if (is(arg, "sigsq") || is(arg, "scale")) return 1.0 + 0.5 * uniform();
  if (is(arg, "shape")) return 1.0;
  if (is(arg, "chol") || is(arg, "orient") || is(arg, "r") || is(arg, "u") || is(arg, "w")) {
    // Column-major p by p blocks; the second modulo restarts the column for each further matrix.
    const std::size_t i = index % p, j = (index / p) % p;
    if (i == j) return 1.0 + 0.2 * uniform();
    return i < j ? 0.1 * uniform() : 0.0;
  }
  if (is(arg, "z")) {
    if (entry.family == Family::Normalization) return -1.0 - 3.0 * uniform();  // log densities
    if (entry.family != Family::Me && entry.family != Family::Ms) return 0.0;  // output only
    const std::size_t columns = count / n, i = index % n, k = index / n;
    // Also keeps columns - 1 below from being zero.
    if (columns <= 1) return 1.0;
    // Home columns stay below G: with G = 2 and three columns, row 0 is 0.7, 0.15, 0.15, and the
    // third column is never home.
    const std::size_t home = i % std::size_t(G < int(columns) ? G : int(columns));
    return k == home ? 0.7 : 0.3 / double(columns - 1);
  }
  if (is(arg, "tol")) return shape_.tol;
  if (is(arg, "d") && entry_is(entry, "wardsw_")) return 1.0 + double(index);
  if (is(arg, "v") && entry.family == Family::Kernel) return 2.0 * uniform() - 1.0;
  return 0.0;
}

Frame valid_frame(const EntryPoint& entry, const Shape& shape, std::uint64_t seed) {
  // A new source per call restarts the stream, so frames don't depend on test order.
  ValidSource source(shape, seed);
  return Frame(entry, source);
}

}  // namespace reliability
