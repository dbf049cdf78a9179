// The BIC plot's range and markers: which fits the range keeps, and that the twelve markers are
// twelve different shapes.
#include "cluster/plot.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace zelvar::cluster {
namespace {

// A result whose table holds the given BICs, models by groups (NaN: a failed fit).
run::Result table_of(const std::vector<std::vector<double>>& bics) {
  run::Result result;
  const run::Model models[] = {run::Model::EII, run::Model::VII, run::Model::EEE, run::Model::VVV,
                               run::Model::EEV};
  for (std::size_t a = 0; a < bics.size(); ++a) result.models.push_back(models[a]);
  for (std::size_t g = 0; g < bics[0].size(); ++g) result.groups.push_back(int(g) + 1);
  for (std::size_t a = 0; a < bics.size(); ++a)
    for (std::size_t g = 0; g < bics[a].size(); ++g) {
      run::Fit fit;
      fit.model = result.models[a];
      fit.groups = int(g) + 1;
      fit.status = std::isnan(bics[a][g]) ? run::FitStatus::Singular : run::FitStatus::Converged;
      fit.bic = bics[a][g];
      result.fits.push_back(fit);
    }
  return result;
}

TEST(BicPlot, RangeCoversTheLeadingHalfOfTheModels) {
  const double nan = std::nan("");
  struct Case {
    const char* name;
    std::vector<std::vector<double>> bics;
    double lo, hi;
  };
  const Case cases[] = {
      // Two leaders (of four, ranked by their best): their lowest fit is the floor; the two poor
      // models, far below, are cut.
      {"leaders_and_poor",
       {{-900, -800, -700}, {-2000, -1500, -1400}, {-650, -600, -610}, {-5000, -4000, -3000}},
       -900,
       -600},
      // Five models: the leading three (rounded up); a failed fit counts for nothing.
      {"odd_count",
       {{-10, -5, nan}, {-30, -25, -20}, {-40, -1, -3}, {-100, -90, -80}, {-8, -7, -6}},
       -40,
       -1},
      {"one_model", {{-3, -2, -9}}, -9, -2},
      {"all_failed", {{nan, nan}, {nan, nan}}, nan, -INFINITY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [lo, hi] = bic_range(table_of(c.bics));
    if (std::isnan(c.lo)) {
      EXPECT_TRUE(std::isnan(lo));
    } else {
      EXPECT_EQ(lo, c.lo);
      EXPECT_EQ(hi, c.hi);
    }
  }
}

// A run that chose by ICL draws ICL: the range is that of a table holding the ICLs as its
// criterion, not the BICs' (which here lie far above them).
TEST(BicPlot, IclRunRangesOverIcl) {
  const std::vector<std::vector<double>> bics = {{-900, -800, -700}, {-650, -600, -610}};
  const std::vector<std::vector<double>> icls = {{-900, -950, -1200}, {-660, -700, -900}};
  run::Result result = table_of(bics);
  for (std::size_t a = 0; a < 2; ++a)
    for (std::size_t g = 0; g < 3; ++g) result.fits[a * 3 + g].icl = icls[a][g];
  EXPECT_EQ(bic_range(result), std::make_pair(-650.0, -600.0));
  result.criterion = run::Criterion::ICL;
  EXPECT_EQ(bic_range(result), bic_range(table_of(icls)));
  EXPECT_EQ(bic_range(result), std::make_pair(-900.0, -660.0));
}

// Each marker drawn alone on a small image; the sets of covered pixels differ pairwise.
TEST(BicPlot, TwelveDifferentMarkers) {
  constexpr int kSize = 24;
  std::vector<std::vector<std::uint8_t>> masks;
  for (int kind = 0; kind < 12; ++kind) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_A8, kSize, kSize);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgba(cr, 0, 0, 0, 1);
    marker(cr, kind, kSize / 2.0, kSize / 2.0, 8);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    std::vector<std::uint8_t> mask;
    int covered = 0;
    for (int y = 0; y < kSize; ++y)
      for (int x = 0; x < kSize; ++x) {
        mask.push_back(data[y * stride + x] > 127);
        covered += mask.back();
      }
    cairo_surface_destroy(surface);
    EXPECT_GT(covered, 10) << "marker " << kind << " draws almost nothing";
    masks.push_back(mask);
  }
  for (int a = 0; a < 12; ++a)
    for (int b = a + 1; b < 12; ++b) {
      int differ = 0;
      for (std::size_t i = 0; i < masks[a].size(); ++i) differ += masks[a][i] != masks[b][i];
      EXPECT_GT(differ, 8) << "markers " << a << " and " << b << " look alike";
    }
}

}  // namespace
}  // namespace zelvar::cluster
