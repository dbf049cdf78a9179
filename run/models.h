// The twelve covariance models as one table: names, the letters of the decomposition
// Sigma_k = lambda_k D_k A_k D_k', how each holds its parameters, how many of them are free, the
// data each needs, and the library's entry points that fit them. Every place in the run layer
// that depends on the model reads this table; the R package receives it through a .Call rather
// than keeping its own copy.
//
// Letters: volume lambda, shape A, orientation D; E equal for all components, V varying, I the
// identity. The univariate models E and V have a variance only.
#ifndef ZELVAR_RUN_MODELS_H
#define ZELVAR_RUN_MODELS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <variant>

#include "frame/entry_points.h"
#include "run/run.h"

namespace zelvar::run {

/// How a model's variance parameters are held, which fixes the argument layout of its entry
/// points: one variance per component or for all (univariate, spherical); a volume and a
/// diagonal shape (diagonal); the upper triangular (Cholesky) factor U of Sigma = U'U; a volume,
/// a shape and an orthogonal matrix of axes (orientation).
enum class Layout : int { Univariate, Spherical, Diagonal, Cholesky, Orientation };

/// Length of one parameter array: base elements (none, 1, p or p^2), once for all components or
/// once per component.
/// The layout's name: "univariate", "spherical", "diagonal", "cholesky" or "orientation".
constexpr const char* layout_name(Layout layout) {
  constexpr const char* names[] = {"univariate", "spherical", "diagonal", "cholesky",
                                   "orientation"};
  return names[static_cast<int>(layout)];
}

struct Length {
  enum class Base : int { None, One, P, PP } base = Base::None;
  bool per_component = false;
  constexpr Index of(Index G, Index p) const {
    const Index one = base == Base::None ? 0 : base == Base::One ? 1 : base == Base::P ? p : p * p;
    return per_component ? one * G : one;
  }
};

// Entry points by argument layout. Each alternative is its own type, so that a variant holds
// exactly one and a visit cannot confuse two layouts whose pointer types happen to coincide.
struct MeVariance {  // E, V (univariate: no p argument)
  decltype(&me1e_) call;
};
struct MeSpherical {  // EII, VII
  decltype(&meeii_) call;
};
struct MeDiagonal {  // EEI, VVI, EVI
  decltype(&meeei_) call;
};
struct MeDiagonalInner {  // VEI: an inner iteration and its three work arrays
  decltype(&mevei_) call;
};
struct MeFactor {  // EEE, VVV: a work vector of p
  decltype(&meeee_) call;
};
struct MeOrientation {  // EEV, VEV: a decomposition work array and singular values
  decltype(&meeev_) call;
};
using MeEntry =
    std::variant<MeVariance, MeSpherical, MeDiagonal, MeDiagonalInner, MeFactor, MeOrientation>;

struct EsVariance {
  decltype(&es1e_) call;
};
struct EsSpherical {
  decltype(&eseii_) call;
};
struct EsDiagonal {  // every diagonal model, VEI included
  decltype(&eseei_) call;
};
struct EsFactor {
  decltype(&eseee_) call;
};
struct EsOrientation {
  decltype(&eseev_) call;
};
using EsEntry = std::variant<EsVariance, EsSpherical, EsDiagonal, EsFactor, EsOrientation>;

/// The arrays of an Estimate a model fills, in the library's layouts.
struct Arrays {
  Length sigsq = {}, scale = {}, shape = {}, orientation = {}, factor = {};
};

/// The names of a model's EM, ME and E-step entry points.
struct EntryNames {
  const char *em, *me, *es;
};

struct ModelInfo {
  Model model;
  const char* name;
  Layout layout;
  /// Dimensions the model takes: p = 1 exactly for E and V, p >= 2 for the others.
  Index min_variables, max_variables;
  /// Free covariance parameters with G components in p dimensions (means and proportions are
  /// counted apart).
  Index (*covariance_parameters)(Index G, Index p);
  /// Fewest observations a fit needs for its covariance to be estimable from a hard partition.
  Index (*minimum_observations)(Index G, Index p);
  Arrays arrays;
  EntryNames entries;
  MeEntry me;
  EsEntry es;

  /// The letters of volume, shape and orientation (the univariate models have no shape or
  /// orientation: I).
  constexpr char volume() const { return name[0]; }
  constexpr char shape() const { return name[1] != '\0' ? name[1] : 'I'; }
  constexpr char orientation() const { return name[1] != '\0' ? name[2] : 'I'; }
  /// The model has a covariance of each component's own (a letter V).
  constexpr bool varies() const {
    return volume() == 'V' || shape() == 'V' || orientation() == 'V';
  }
};

namespace detail {
inline constexpr Index kManyVariables = INT32_MAX;
inline constexpr Length kNone{}, kOne{Length::Base::One, false}, kOneEach{Length::Base::One, true},
    kP{Length::Base::P, false}, kPEach{Length::Base::P, true}, kPP{Length::Base::PP, false},
    kPPEach{Length::Base::PP, true};
}  // namespace detail

// In the order of the enum Model, so that kModelTable[int(model)] is the model's row. Fewest
// observations: one variance (or one diagonal) for all components needs one observation beyond
// the G means; a variance per component two per component; a pooled full scatter p beyond the
// means; a full scatter per component (or axes of its own) p + 1 per component.
// clang-format off
inline constexpr std::array<ModelInfo, 12> kModelTable{{
    {Model::E, "E", Layout::Univariate, 1, 1,
     [](Index, Index) -> Index { return 1; },
     [](Index G, Index) -> Index { return G + 1; },
     {.sigsq = detail::kOne},
     {"em1e_", "me1e_", "es1e_"}, MeVariance{me1e_}, EsVariance{es1e_}},
    {Model::V, "V", Layout::Univariate, 1, 1,
     [](Index G, Index) -> Index { return G; },
     [](Index G, Index) -> Index { return 2 * G; },
     {.sigsq = detail::kOneEach},
     {"em1v_", "me1v_", "es1v_"}, MeVariance{me1v_}, EsVariance{es1v_}},
    {Model::EII, "EII", Layout::Spherical, 2, detail::kManyVariables,
     [](Index, Index) -> Index { return 1; },
     [](Index G, Index) -> Index { return G + 1; },
     {.sigsq = detail::kOne},
     {"emeii_", "meeii_", "eseii_"}, MeSpherical{meeii_}, EsSpherical{eseii_}},
    {Model::VII, "VII", Layout::Spherical, 2, detail::kManyVariables,
     [](Index G, Index) -> Index { return G; },
     [](Index G, Index) -> Index { return 2 * G; },
     {.sigsq = detail::kOneEach},
     {"emvii_", "mevii_", "esvii_"}, MeSpherical{mevii_}, EsSpherical{esvii_}},
    {Model::EEI, "EEI", Layout::Diagonal, 2, detail::kManyVariables,
     [](Index, Index p) -> Index { return p; },
     [](Index G, Index) -> Index { return G + 1; },
     {.scale = detail::kOne, .shape = detail::kP},
     {"emeei_", "meeei_", "eseei_"}, MeDiagonal{meeei_}, EsDiagonal{eseei_}},
    {Model::VVI, "VVI", Layout::Diagonal, 2, detail::kManyVariables,
     [](Index G, Index p) -> Index { return G * p; },
     [](Index G, Index) -> Index { return 2 * G; },
     {.scale = detail::kOneEach, .shape = detail::kPEach},
     {"emvvi_", "mevvi_", "esvvi_"}, MeDiagonal{mevvi_}, EsDiagonal{esvvi_}},
    {Model::EVI, "EVI", Layout::Diagonal, 2, detail::kManyVariables,
     [](Index G, Index p) -> Index { return 1 + G * (p - 1); },
     [](Index G, Index) -> Index { return 2 * G; },
     {.scale = detail::kOne, .shape = detail::kPEach},
     {"emevi_", "meevi_", "esevi_"}, MeDiagonal{meevi_}, EsDiagonal{esevi_}},
    {Model::VEI, "VEI", Layout::Diagonal, 2, detail::kManyVariables,
     [](Index G, Index p) -> Index { return G + p - 1; },
     [](Index G, Index) -> Index { return 2 * G; },
     {.scale = detail::kOneEach, .shape = detail::kP},
     {"emvei_", "mevei_", "esvei_"}, MeDiagonalInner{mevei_}, EsDiagonal{esvei_}},
    {Model::EEE, "EEE", Layout::Cholesky, 2, detail::kManyVariables,
     [](Index, Index p) -> Index { return p * (p + 1) / 2; },
     [](Index G, Index p) -> Index { return G + p; },
     {.factor = detail::kPP},
     {"emeee_", "meeee_", "eseee_"}, MeFactor{meeee_}, EsFactor{eseee_}},
    {Model::EEV, "EEV", Layout::Orientation, 2, detail::kManyVariables,
     [](Index G, Index p) -> Index { return 1 + (p - 1) + G * p * (p - 1) / 2; },
     [](Index G, Index p) -> Index { return G * (p + 1); },
     {.scale = detail::kOne, .shape = detail::kP, .orientation = detail::kPPEach},
     {"emeev_", "meeev_", "eseev_"}, MeOrientation{meeev_}, EsOrientation{eseev_}},
    {Model::VEV, "VEV", Layout::Orientation, 2, detail::kManyVariables,
     [](Index G, Index p) -> Index { return G + (p - 1) + G * p * (p - 1) / 2; },
     [](Index G, Index p) -> Index { return G * (p + 1); },
     {.scale = detail::kOneEach, .shape = detail::kP, .orientation = detail::kPPEach},
     {"emvev_", "mevev_", "esvev_"}, MeOrientation{mevev_}, EsOrientation{esvev_}},
    {Model::VVV, "VVV", Layout::Cholesky, 2, detail::kManyVariables,
     [](Index G, Index p) -> Index { return G * p * (p + 1) / 2; },
     [](Index G, Index p) -> Index { return G * (p + 1); },
     {.factor = detail::kPPEach},
     {"emvvv_", "mevvv_", "esvvv_"}, MeFactor{mevvv_}, EsFactor{esvvv_}},
}};
// clang-format on

static_assert(
    [] {
      for (std::size_t m = 0; m < kModelTable.size(); ++m)
        if (static_cast<std::size_t>(kModelTable[m].model) != m) return false;
      return true;
    }(),
    "the model table follows the order of the enum Model");

constexpr const ModelInfo& model_info(Model model) {
  return kModelTable[static_cast<std::size_t>(model)];
}

/// The models a run fits when none are named, in the order of its table: E and V for p = 1,
/// otherwise the ten multivariate ones from the fewest covariance parameters to the most.
inline constexpr std::array<Model, 2> kUnivariateModels{Model::E, Model::V};
inline constexpr std::array<Model, 10> kMultivariateModels{
    Model::EII, Model::VII, Model::EEI, Model::VEI, Model::EVI,
    Model::VVI, Model::EEE, Model::EEV, Model::VEV, Model::VVV};

}  // namespace zelvar::run

#endif  // ZELVAR_RUN_MODELS_H
