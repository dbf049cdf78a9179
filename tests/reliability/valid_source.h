// Seeded valid arguments for any catalogued entry point, by argument name: data in a few
// separated groups, means near them, unit-like variances and identity-like factors, equal
// proportions, soft memberships near a round-robin partition, the identity partition for the
// agglomerations, and lengths exactly as each entry point requires. The reliability tests
// start from these and change what a case is about.
#ifndef ZELVAR_TESTS_RELIABILITY_VALID_SOURCE_H
#define ZELVAR_TESTS_RELIABILITY_VALID_SOURCE_H

#include <cstdint>

#include "catalogue.h"

namespace reliability {

struct Shape {
  int n = 20, p = 3, G = 2;
  double noise_density = 0;  // > 0: a noise component with this density
  int equal_pro = 0;
  int max_iter = 50;
  double tol = 1e-6, eps = 0;
};

class ValidSource : public Source {
 public:
  ValidSource(const Shape& shape, std::uint64_t seed) : shape_(shape), state_(seed) {}

  int scalar_int(const EntryPoint& entry, const ArgShape& arg) override;
  double scalar_double(const EntryPoint& entry, const ArgShape& arg) override;
  int element_int(const EntryPoint& entry, const ArgShape& arg, std::size_t index,
                  std::size_t count) override;
  double element_double(const EntryPoint& entry, const ArgShape& arg, std::size_t index,
                        std::size_t count) override;

 private:
  double uniform();  // [0, 1), splitmix64
  Shape shape_;
  std::uint64_t state_;
};

/// A frame of valid arguments for `entry` with this shape.
Frame valid_frame(const EntryPoint& entry, const Shape& shape, std::uint64_t seed = 1);

}  // namespace reliability

#endif  // ZELVAR_TESTS_RELIABILITY_VALID_SOURCE_H
