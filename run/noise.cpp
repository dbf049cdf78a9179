// The noise component's density from the extents of the data along their principal axes.
#include <algorithm>
#include <cmath>
#include <string>

#include "frame/entry_points.h"
#include "run/fits.h"
#include "run/input.h"

namespace zelvar::run::detail {

namespace {
std::size_t size(Index count) { return static_cast<std::size_t>(count); }
}  // namespace

double noise_density(const std::vector<double>& data, Index n, Index p) {
  std::vector<double> centred = data, extent(size(p)), evec(size(p * p)), scatter(size(p * p));
  const int n32 = to_int(n, "the number of observations"), p32 = static_cast<int>(p);
  // Workspace query first (lwork = liwork = -1), then the work arrays: work also receives the
  // n projections, iwork the fallback's p failure indices before its own work area.
  int lwork = -1, liwork = -1, info = 0;
  double work_query = 0.0;
  int iwork_query = 0;
  zelvol_(centred.data(), &n32, &p32, extent.data(), evec.data(), scatter.data(), &work_query,
          &lwork, &iwork_query, &liwork, &info);
  lwork = std::max(lwork, 1 + 6 * p32 + 2 * p32 * p32);
  liwork = std::max(liwork, 3 + 5 * p32);
  std::vector<double> work(size(std::max<Index>(lwork, n)));
  std::vector<int> iwork(size(std::max<Index>(liwork, 6 * p)));
  liwork = static_cast<int>(iwork.size());
  zelvol_(centred.data(), &n32, &p32, extent.data(), evec.data(), scatter.data(), work.data(),
          &lwork, iwork.data(), &liwork, &info);
  if (info != 0)
    throw Error("noise: the eigen-decomposition of the data's scatter failed (LAPACK info " +
                std::to_string(info) + ")");
  double volume = 1.0;
  for (double e : extent) volume *= e;
  if (!(volume > 0.0) || !std::isfinite(volume))
    throw Error("noise: the data span no volume (zero extent along a principal axis)");
  return 1.0 / volume;
}

}  // namespace zelvar::run::detail
