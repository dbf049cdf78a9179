// Names and counts of the covariance models and agglomerations, read from the model table.
#include "run/models.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace zelvar::run {

namespace {

// Translates between models or agglomerations and their names, and answers questions about a model
// by reading its row of kModelTable. Agglomeration names live in this array instead, which is
// indexed by the enum's integer value in both directions, so its order must follow Hierarchy.
constexpr const char* kHierarchyNames[] = {"EII", "VII", "EEE", "VVV"};

std::string upper(std::string_view text) {
  std::string result(text);
  // toupper is undefined for negative values, which a plain char can hold; hence the unsigned
  // char.
  for (char& c : result) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return result;
}

}  // namespace

const char* model_name(Model model) { return model_info(model).name; }

std::optional<Model> model_from_name(std::string_view name) {
  const std::string wanted = upper(name);
  for (const ModelInfo& info : kModelTable)
    if (wanted == info.name) return info.model;
  return std::nullopt;
}

const char* hierarchy_name(Hierarchy hierarchy) {
  return kHierarchyNames[static_cast<int>(hierarchy)];
}

std::optional<Hierarchy> hierarchy_from_name(std::string_view name) {
  const std::string wanted = upper(name);
  for (int h = 0; h < 4; ++h)
    if (wanted == kHierarchyNames[h]) return static_cast<Hierarchy>(h);
  return std::nullopt;
}

bool is_univariate(Model model) { return model_info(model).max_variables == 1; }

std::vector<Hierarchy> available_hierarchies() {
  return {Hierarchy::EII, Hierarchy::VII, Hierarchy::EEE, Hierarchy::VVV};
}

Index parameter_count(Model model, Index G, Index p, bool noise) {
  // With noise, G + 1 proportions sum to 1, leaving G free. EEE with G = 3, p = 2 has 6 + 2 + 3 =
  // 11 parameters, or 12 with noise.
  const Index means = G * p, proportions = noise ? G : G - 1;
  return means + proportions + model_info(model).covariance_parameters(G, p);
}

Index minimum_observations(Model model, Index G, Index p) {
  return model_info(model).minimum_observations(G, p);
}

}  // namespace zelvar::run
