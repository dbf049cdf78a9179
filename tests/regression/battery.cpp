// The battery's harness: records, registry and seeded data (see battery.h).
#include "battery.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace battery {

// An empty buffer gives back `hash` unchanged, and the result depends on byte order as well as
// byte values.
std::uint64_t hash_bytes(const void* data, std::size_t bytes, std::uint64_t hash) {
  const auto* byte = static_cast<const unsigned char*>(data);
  for (std::size_t t = 0; t < bytes; ++t) {
    hash ^= byte[t];
    hash *= 0x100000001b3ull;
  }
  return hash;
}

namespace {
// The line is cut without notice once it exceeds 95 characters. Beside the name and the count's
// digits it needs 16, so those two together may take at most 79.
void append_hash(std::string& fields, const char* name, std::uint64_t hash, std::size_t count) {
  char text[96];
  // 48 bits of the hash are plenty to tell a changed array; the count shows a changed size.
  std::snprintf(text, sizeof text, " %s[%zu]=%012" PRIx64, name, count, hash >> 16);
  fields += text;
}
}  // namespace

Record& Record::array(const char* name, const double* data, std::size_t count) {
  append_hash(fields_, name, hash_bytes(data, count * sizeof(double)), count);
  return *this;
}

Record& Record::array(const char* name, const int* data, std::size_t count) {
  append_hash(fields_, name, hash_bytes(data, count * sizeof(int)), count);
  return *this;
}

Record& Record::scalar(const char* name, double value) {
  // %a prints the exact bits of a finite value; NaNs are told apart by their payload bits.
  char text[96];
  // Only a NaN differs from itself. Its bits are copied out with memcpy because %a need not show
  // the payload.
  if (value != value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    std::snprintf(text, sizeof text, " %s=nan:%016" PRIx64, name, bits);
  } else {
    std::snprintf(text, sizeof text, " %s=%a", name, value);
  }
  fields_ += text;
  return *this;
}

Record& Record::scalar(const char* name, int value) {
  char text[64];
  std::snprintf(text, sizeof text, " %s=%d", name, value);
  fields_ += text;
  return *this;
}

std::vector<Family>& families() {
  // Built on the first call, so registrations made by static objects in other source files find a
  // live vector whatever order those files are initialized in.
  static std::vector<Family> registered;
  return registered;
}

std::uint64_t Stream::next() {
  // Only the fixed increment changes the state; the mixing below works on the copy `z`. Unsigned
  // arithmetic wraps, so overflow is well defined.
  std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// The order of draws is part of the data: centres with spreads, then for each observation one
// component draw and p normals, then the background points. An added or moved draw changes
// everything after it. With p > 0, n must be at least 1, because the box starts from observation
// 0.
Dataset make_dataset(const DataRecipe& recipe) {
  Dataset data;
  data.n = recipe.n;
  data.p = recipe.p;
  data.G = recipe.G;
  data.x.assign(std::size_t(recipe.n) * std::size_t(recipe.p), 0.0);
  data.label.assign(std::size_t(recipe.n), 0);
  Stream stream(recipe.seed);

  std::vector<double> centre(std::size_t(recipe.p) * std::size_t(recipe.G));
  std::vector<double> spread(centre.size());
  for (std::size_t t = 0; t < centre.size(); ++t) {
    centre[t] = recipe.separation * (2.0 * stream.uniform() - 1.0);
    spread[t] = 0.4 + 1.2 * stream.uniform();
  }
  // Unequal component weights 1, 1.5, 2, ... so that sizes differ.
  double total_weight = 0;
  for (int k = 0; k < recipe.G; ++k) total_weight += 1.0 + 0.5 * k;

  std::vector<double> e(static_cast<std::size_t>(recipe.p));
  const int background = int(recipe.background * recipe.n);
  for (int i = 0; i < recipe.n; ++i) {
    // The last component is the fallback should rounding leave `u` non-negative after every
    // subtraction. With G = 3 the total is 4.5; u = 3 goes to 2, 0.5, then -1.5, which picks k =
    // 2.
    int k = recipe.G - 1;
    double u = stream.uniform() * total_weight;
    for (int c = 0; c < recipe.G; ++c) {
      u -= 1.0 + 0.5 * c;
      if (u < 0) {
        k = c;
        break;
      }
    }
    // The first G observations cover every component once.
    if (i < recipe.G) k = i;
    data.label[std::size_t(i)] = k;
    for (int j = 0; j < recipe.p; ++j) e[std::size_t(j)] = stream.normal();
    for (int j = 0; j < recipe.p; ++j) {
      const std::size_t ck = std::size_t(j) + std::size_t(k) * std::size_t(recipe.p);
      double value = e[std::size_t(j)];
      // Variable j borrows from the raw normal of j - 1, so all p are drawn first. Neighbours get
      // covariance 0.6 before scaling, and variables after the first get variance 1.36.
      if (recipe.correlated && j > 0) value += 0.6 * e[std::size_t(j - 1)];
      data.at(i, j) = centre[ck] + spread[ck] * value;
    }
  }

  // Bounding box of the clustered points, widened by one unit on each side.
  double volume = 1.0;
  std::vector<double> low(static_cast<std::size_t>(recipe.p)), high(std::size_t(recipe.p));
  for (int j = 0; j < recipe.p; ++j) {
    double lo = data.at(0, j), hi = lo;
    for (int i = 1; i < recipe.n; ++i) {
      lo = data.at(i, j) < lo ? data.at(i, j) : lo;
      hi = data.at(i, j) > hi ? data.at(i, j) : hi;
    }
    low[std::size_t(j)] = lo - 1.0;
    high[std::size_t(j)] = hi + 1.0;
    volume *= high[std::size_t(j)] - low[std::size_t(j)];
  }
  // Each side is at least 2 long after the widening, so the volume cannot be zero.
  data.box_density = 1.0 / volume;
  // Background points replace the observations at the end (after the first G).
  for (int b = 0; b < background; ++b) {
    // Every second observation counting from the end: n = 100 gives 99, 97, 95. Reaching the first
    // G stops the loop, which keeps one observation per component even if fewer points than asked
    // are replaced.
    const int i = recipe.n - 1 - 2 * b;
    if (i < recipe.G) break;
    data.label[std::size_t(i)] = -1;
    for (int j = 0; j < recipe.p; ++j)
      data.at(i, j) =
          low[std::size_t(j)] + (high[std::size_t(j)] - low[std::size_t(j)]) * stream.uniform();
  }
  // Written last and without a draw, so it covers background points too and leaves the other
  // columns as they would be without it.
  if (recipe.constant_column >= 0)
    for (int i = 0; i < recipe.n; ++i) data.at(i, recipe.constant_column) = 2.5;
  return data;
}

std::vector<double> indicator(const Dataset& data, int columns) {
  // `columns` must be at least G, or a label could index past the end of z.
  std::vector<double> z(std::size_t(data.n) * std::size_t(columns), 0.0);
  for (int i = 0; i < data.n; ++i) {
    int k = data.label[std::size_t(i)];
    if (k < 0) k = columns > data.G ? columns - 1 : i % data.G;
    z[std::size_t(i) + std::size_t(k) * std::size_t(data.n)] = 1.0;
  }
  return z;
}

std::vector<int> rough_labels(const Dataset& data, double flip, std::uint64_t seed) {
  Stream stream(seed);
  std::vector<int> labels = data.label;
  for (int i = 0; i < data.n; ++i) {
    int& k = labels[std::size_t(i)];
    if (k < 0) k = i % data.G;
    // The first G observations keep their labels, so no component starts empty. The random
    // replacement may equal the old label.
    if (i >= data.G && stream.uniform() < flip) k = stream.below(data.G);
  }
  return labels;
}

std::vector<double> soft_memberships(const Dataset& data, int columns, std::uint64_t seed) {
  Stream stream(seed);
  std::vector<double> z(std::size_t(data.n) * std::size_t(columns));
  for (int i = 0; i < data.n; ++i) {
    int k = data.label[std::size_t(i)];
    if (k < 0) k = columns > data.G ? columns - 1 : i % data.G;
    double sum = 0;
    for (int c = 0; c < columns; ++c) {
      // The labelled column weighs at least 3.05 and the others less than 1.05, so the label
      // always keeps the largest membership.
      const double w = (c == k ? 3.0 : 0.0) + 0.05 + stream.uniform();
      z[std::size_t(i) + std::size_t(c) * std::size_t(data.n)] = w;
      sum += w;
    }
    for (int c = 0; c < columns; ++c)
      z[std::size_t(i) + std::size_t(c) * std::size_t(data.n)] /= sum;
  }
  return z;
}

void fill_pattern(std::vector<double>& values, double base) {
  // Steps of 0.125 repeat every seven entries: base 1 gives 1, 1.125, up to 1.75, then 1 again.
  for (std::size_t t = 0; t < values.size(); ++t) values[t] = base + 0.125 * double(t % 7);
}

}  // namespace battery
