// zelvar02-cluster-mpi: the clustering run over MPI processes. Each process reads its own part
// of the CSV file (blocks of 65,536 rows by row number), the starting partitions come from the
// hierarchical agglomeration of a sample of rows (drawn by row number, gathered, agglomerated
// on process 0, its cuts broadcast), and every (model, G) is fitted by the distributed ME fit,
// whose results are the same bits for any number of processes. Process 0 prints the BIC table
// and writes the JSON file.
//
//   mpirun -n 4 zelvar02-cluster-mpi data.csv -G 1:9 --json fit.json
#include <CLI/CLI.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cluster_mpi/csv_blocks.h"
#include "distributed/me_fit.h"
#include "distributed/mpi_communicator.h"
#include "frame/elementary.h"
#include "frame/statistics.h"
#include "run/run.h"
#include "run/starts.h"

namespace {

using zelvar::distributed::Shard;
using Index = std::int64_t;

/// The parameter arrays of one model, sized as frame/fit.h states.
struct Parameters {
  std::vector<double> proportions, means, sigsq, scale, shape, orientation, factor;
  Parameters(int model, int p, int G, bool noise) {
    const std::size_t P = p, g = G;
    proportions.assign(g + (noise ? 1 : 0), 0.0);
    means.assign(P * g, 0.0);
    if (model == ZELVAR_E || model == ZELVAR_EII) sigsq.assign(1, 0.0);
    if (model == ZELVAR_V || model == ZELVAR_VII) sigsq.assign(g, 0.0);
    if (model == ZELVAR_EEI || model == ZELVAR_EVI || model == ZELVAR_EEV) scale.assign(1, 0.0);
    if (model == ZELVAR_VVI) scale.assign(g, 0.0);
    if (model == ZELVAR_EEI || model == ZELVAR_EEV) shape.assign(P, 0.0);
    if (model == ZELVAR_VVI || model == ZELVAR_EVI) shape.assign(P * g, 0.0);
    if (model == ZELVAR_EEE) factor.assign(P * P, 0.0);
    if (model == ZELVAR_EEV) orientation.assign(P * P * g, 0.0);
    if (model == ZELVAR_VVV) factor.assign(P * P * g, 0.0);
  }
  std::vector<std::vector<double>*> arrays() {
    return {&proportions, &means, &sigsq, &scale, &shape, &orientation, &factor};
  }
  zelvar_parameters view() {
    auto ptr = [](std::vector<double>& v) { return v.empty() ? nullptr : v.data(); };
    return {ptr(proportions), ptr(means),       ptr(sigsq), ptr(scale),
            ptr(shape),       ptr(orientation), ptr(factor)};
  }
};

/// Groups as "1:9" or "1,3,5".
std::vector<int> parse_groups(const std::string& text) {
  std::vector<int> groups;
  const std::size_t colon = text.find(':');
  if (colon != std::string::npos) {
    const int first = std::stoi(text.substr(0, colon)), last = std::stoi(text.substr(colon + 1));
    for (int g = first; g <= last; ++g) groups.push_back(g);
  } else {
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = text.find(',', start);
      groups.push_back(std::stoi(text.substr(start, comma - start)));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  for (int g : groups) {
    if (g < 1) throw std::invalid_argument("G");
  }
  if (groups.empty()) throw std::invalid_argument("G");
  return groups;
}

struct FitRow {
  zelvar::run::Model model;
  int groups;
  zelvar_fit_result result{};
  double bic = 0.0;
  bool usable = false;
  Parameters parameters;
};

}  // namespace

int main(int argc, char** argv) {
  zelvar::distributed::MpiCommunicator mpi(&argc, &argv);
  const bool root = mpi.rank() == 0;
  CLI::App app{"Model-based clustering over MPI processes (Gaussian mixtures, BIC)"};
  std::string path, groups_text = "1:9", models_text, json_path;
  Index hc_sample = 2000;
  std::uint64_t seed = 1;
  int max_iter = 1000;
  double tol = 1e-5;
  app.add_option("data", path, "CSV file: a header line, then rows of numbers")->required();
  app.add_option("-G,--groups", groups_text, "numbers of components, as 1:9 or 1,3,5");
  app.add_option("--models", models_text,
                 "models, comma-separated (default: E,V for one variable, else "
                 "EII,VII,EEI,EVI,VVI,EEE,EEV,VVV)");
  app.add_option("--json", json_path, "write the result as JSON to this file");
  app.add_option("--hc-sample", hc_sample, "rows of the agglomeration sample")
      ->check(CLI::Range(Index(2), std::numeric_limits<Index>::max()));
  app.add_option("--seed", seed, "seed of the agglomeration sample");
  app.add_option("--max-iter", max_iter, "iteration limit of every fit")
      ->check(CLI::PositiveNumber);
  app.add_option("--tol", tol, "tolerance on the relative change of the log-likelihood");
  bool noise = false;
  double noise_start = 0.1;
  app.add_flag("--noise", noise,
               "add a uniform noise component (density 1 / data hypervolume); every row starts "
               "with --noise-start of its membership in it");
  app.add_option("--noise-start", noise_start, "initial noise membership")
      ->check(CLI::Range(0.0, 1.0));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    if (root) std::exit(app.exit(error));
    return error.get_exit_code();
  }
  auto fail = [&](const std::string& message, bool print) {
    if (print) std::fprintf(stderr, "zelvar02-cluster-mpi: %s\n", message.c_str());
    return 1;
  };
  std::vector<int> groups;
  try {
    groups = parse_groups(groups_text);
  } catch (const std::exception&) {
    return fail("-G: '" + groups_text + "' is not a range a:b or a list of numbers >= 1", root);
  }

  const auto start_time = std::chrono::steady_clock::now();
  zelvar::cluster_mpi::Table table;
  try {
    table = zelvar::cluster_mpi::read_csv_blocks(mpi, path, zelvar::distributed::kBlockRows);
  } catch (const zelvar::cluster_mpi::InputError& error) {
    return fail(error.what(), error.shared ? root : std::string(error.what()).size() > 0);
  }
  auto since_start = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_time).count();
  };
  const double read_seconds = since_start();
  const Shard& shard = table.shard;
  const Index n = shard.total_rows;
  const int p = shard.p;

  std::vector<zelvar::run::Model> models;
  if (models_text.empty()) {
    using M = zelvar::run::Model;
    models = p == 1 ? std::vector<M>{M::E, M::V} : std::vector<M>{M::EII, M::VII, M::EEI, M::EVI,
                                                                  M::VVI, M::EEE, M::EEV, M::VVV};
  } else {
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = models_text.find(',', start);
      const std::string name = models_text.substr(start, comma - start);
      const auto model = zelvar::run::model_from_name(name);
      const int code = model ? int(*model) : -1;
      if (!model || code == ZELVAR_VEI || code == ZELVAR_VEV) {
        return fail("--models: '" + name +
                        "' is not a model this program fits (E V EII VII EEI "
                        "VVI EVI EEE EEV VVV)",
                    root);
      }
      if (zelvar::run::is_univariate(*model) != (p == 1)) {
        return fail("--models: " + name + " does not fit " + std::to_string(p) + " variables",
                    root);
      }
      models.push_back(*model);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }

  // The agglomeration sample: rows chosen by row number alone, so every rank knows which it
  // holds and the sample does not depend on the number of processes.
  const bool subset = n > hc_sample;
  const Index m = subset ? hc_sample : n;
  std::vector<Index> sample_rows;
  if (subset) {
    sample_rows = zelvar::run::detail::sample_rows(n, m, seed);
  } else {
    for (Index i = 0; i < n; ++i) sample_rows.push_back(i);
  }
  auto owner_rows = [&](int rank) {
    const auto range = zelvar::distributed::blocks_of_rank(n, shard.block_rows, rank, mpi.size());
    return std::pair<Index, Index>{range.first * shard.block_rows,
                                   std::min(n, (range.first + range.count) * shard.block_rows)};
  };
  std::vector<std::int64_t> counts(mpi.size());
  for (int r = 0; r < mpi.size(); ++r) {
    const auto [lo, hi] = owner_rows(r);
    for (Index row : sample_rows) counts[r] += (row >= lo && row < hi) ? p : 0;
  }
  // Local rows of the sample, row-major, in row order; gathered in rank order = row order.
  const auto [my_lo, my_hi] = owner_rows(mpi.rank());
  auto local_value = [&](Index row, int j) {
    const Index b = row / shard.block_rows;
    Index offset = 0;
    for (Index c = shard.blocks.first; c < b; ++c) offset += shard.rows_of(c) * p;
    const Index rows = shard.rows_of(b);
    return shard.x[offset + (row - b * shard.block_rows) + j * rows];
  };
  std::vector<double> mine, gathered(std::size_t(m) * p);
  for (Index row : sample_rows) {
    if (row < my_lo || row >= my_hi) continue;
    for (int j = 0; j < p; ++j) mine.push_back(local_value(row, j));
  }
  mpi.all_gather(mine.data(), counts.data(), gathered.data());
  std::vector<double> sample(std::size_t(m) * p);  // column-major m by p
  for (Index i = 0; i < m; ++i) {
    for (int j = 0; j < p; ++j) sample[i + j * m] = gathered[i * p + j];
  }

  // Process 0 agglomerates the sample and cuts it at every G; the cuts are broadcast.
  std::vector<double> cuts(groups.size() * std::size_t(m), 1.0);
  if (root) {
    const auto merges = zelvar::run::agglomerate(sample.data(), m, p, zelvar::run::Hierarchy::VVV);
    for (std::size_t g = 0; g < groups.size(); ++g) {
      if (groups[g] > m) continue;
      const std::vector<int> labels = zelvar::run::cut(merges, groups[g]);
      for (Index i = 0; i < m; ++i) cuts[g * m + i] = labels[i];
    }
  }
  mpi.broadcast(cuts.data(), Index(cuts.size()), 0);
  const double agglomeration_seconds = since_start() - read_seconds;

  // The noise density: 1 / the volume of the box of the data along their principal axes. The
  // axes come from the factor of all rows' scatter (the blocks' statistics with every
  // membership 1, folded in block order), the extents from a min/max reduction.
  double noise_density = 0.0;
  if (noise) {
    const std::size_t length = zelvar_statistics_length(ZELVAR_EEE, p, 1);
    std::vector<double> local(std::size_t(shard.blocks.count) * length), work(p), ones;
    std::size_t at = 0;
    for (Index l = 0; l < shard.blocks.count; ++l) {
      const Index rows = shard.rows_of(shard.blocks.first + l);
      ones.assign(std::size_t(rows), 1.0);
      zelvar_block_statistics(ZELVAR_EEE, shard.x.data() + at * p, rows, rows, p, ones.data(), rows,
                              1, 0, local.data() + l * length, work.data());
      at += std::size_t(rows);
    }
    std::vector<std::int64_t> sizes(mpi.size());
    for (int r = 0; r < mpi.size(); ++r) {
      sizes[r] = zelvar::distributed::blocks_of_rank(n, shard.block_rows, r, mpi.size()).count *
                 Index(length);
    }
    const Index blocks = zelvar::distributed::block_count(n, shard.block_rows);
    std::vector<double> all(std::size_t(blocks) * length);
    mpi.all_gather(local.data(), sizes.data(), all.data());
    std::vector<double> combined(all.begin(), all.begin() + Index(length));
    for (Index b = 1; b < blocks; ++b) {
      zelvar_combine_statistics(ZELVAR_EEE, p, 1, combined.data(), all.data() + b * length,
                                work.data());
    }
    std::vector<double> axes(std::size_t(p) * p),
        axes_work(zelvar_m_step_work_length(ZELVAR_EEV, p));
    if (zelvar_principal_axes(p, combined.data() + 1 + p, axes.data(), axes_work.data()) != 0) {
      return fail("noise: the decomposition of the data's scatter failed", root);
    }
    std::vector<double> extents(2 * std::size_t(p)), every(2 * std::size_t(p) * mpi.size());
    for (int j = 0; j < p; ++j) {
      extents[2 * j] = std::numeric_limits<double>::infinity();
      extents[2 * j + 1] = -std::numeric_limits<double>::infinity();
    }
    at = 0;
    for (Index l = 0; l < shard.blocks.count; ++l) {
      const Index rows = shard.rows_of(shard.blocks.first + l);
      zelvar_block_axis_extents(shard.x.data() + at * p, rows, rows, p, combined.data() + 1,
                                axes.data(), extents.data());
      at += std::size_t(rows);
    }
    std::vector<std::int64_t> pairs(mpi.size(), 2 * Index(p));
    mpi.all_gather(extents.data(), pairs.data(), every.data());
    double volume = 1.0;
    for (int j = 0; j < p; ++j) {
      double lo = std::numeric_limits<double>::infinity(), hi = -lo;
      for (int r = 0; r < mpi.size(); ++r) {
        lo = std::min(lo, every[r * 2 * p + 2 * j]);
        hi = std::max(hi, every[r * 2 * p + 2 * j + 1]);
      }
      volume *= hi - lo;
    }
    if (!(volume > 0.0) || !std::isfinite(volume)) {
      return fail("noise: the data span no volume (zero extent along a principal axis)", root);
    }
    noise_density = 1.0 / volume;
  }
  const int columns_extra = noise ? 1 : 0;
  const double in_group = noise ? 1.0 - noise_start : 1.0;

  zelvar_fit_control control{max_iter, tol, 2.220446049250313e-16, 100, 1e-8, 0, noise_density};
  std::vector<FitRow> fits;
  for (zelvar::run::Model model : models) {
    const int code = int(model);
    for (std::size_t g = 0; g < groups.size(); ++g) {
      const int G = groups[g];
      FitRow row{model, G, {}, 0.0, false, Parameters(code, p, G, noise)};
      const int K = G + columns_extra;
      if (G > n) {
        row.result.status = ZELVAR_FIT_NOT_RUN;
        fits.push_back(std::move(row));
        continue;
      }
      // Memberships of this rank's rows: the indicator of the cut, or with a subset, one E-step
      // from the sample's own ME fit (fitted on process 0, its parameters broadcast).
      std::vector<double> z;
      if (!subset || (G == 1 && !noise)) {
        z.assign(std::size_t(shard.local_rows()) * K, 0.0);
        std::size_t at = 0;
        for (Index b = shard.blocks.first; b < shard.blocks.first + shard.blocks.count; ++b) {
          const Index rows = shard.rows_of(b);
          for (Index i = 0; i < rows; ++i) {
            const int label = G == 1 ? 1 : int(cuts[g * m + b * shard.block_rows + i]);
            z[at + i + (label - 1) * rows] = in_group;
            if (noise) z[at + i + G * rows] = noise_start;
          }
          at += std::size_t(rows) * K;
        }
      } else {
        Parameters start(code, p, G, noise);
        std::vector<double> packed;
        double status = 0.0;
        if (root) {
          std::vector<double> zs(std::size_t(m) * K, 0.0);
          for (Index i = 0; i < m; ++i) {
            zs[i + (int(cuts[g * m + i]) - 1) * m] = in_group;
            if (noise) zs[i + G * m] = noise_start;
          }
          std::vector<double> work(zelvar_fit_work_length(code, int(m), p, G));
          zelvar_parameters view = start.view();
          zelvar_fit_result sample_fit{};
          zelvar_fit_me(code, sample.data(), int(m), p, G, &control, nullptr, &view, zs.data(),
                        work.data(), work.size(), nullptr, nullptr, &sample_fit);
          status = sample_fit.status;
        }
        mpi.broadcast(&status, 1, 0);
        if (int(status) != ZELVAR_FIT_CONVERGED && int(status) != ZELVAR_FIT_ITERATION_LIMIT) {
          row.result.status = int(status);
          fits.push_back(std::move(row));
          continue;
        }
        for (auto* a : start.arrays()) mpi.broadcast(a->data(), Index(a->size()), 0);
        zelvar::distributed::e_step(code, shard, G, noise_density, start.view(), z);
      }
      row.result =
          zelvar::distributed::fit_me(mpi, code, shard, G, control, row.parameters.view(), z);
      row.usable = row.result.status == ZELVAR_FIT_CONVERGED ||
                   row.result.status == ZELVAR_FIT_ITERATION_LIMIT;
      row.bic = 2.0 * row.result.log_likelihood -
                double(zelvar::run::parameter_count(model, G, p, noise)) * zelvar_log(double(n));
      fits.push_back(std::move(row));
    }
  }
  const double seconds = since_start();
  if (!root) return 0;

  const FitRow* best = nullptr;
  for (const FitRow& f : fits) {
    if (f.usable && (best == nullptr || f.bic > best->bic)) best = &f;
  }
  std::printf("%s: %lld rows, %d variables, %d processes, agglomeration on %lld rows\n",
              path.c_str(), static_cast<long long>(n), p, mpi.size(), static_cast<long long>(m));
  std::printf("%-5s", "BIC");
  for (int G : groups) std::printf(" %14d", G);
  std::printf("\n");
  for (std::size_t mi = 0; mi < models.size(); ++mi) {
    std::printf("%-5s", zelvar::run::model_name(models[mi]));
    for (std::size_t g = 0; g < groups.size(); ++g) {
      const FitRow& f = fits[mi * groups.size() + g];
      if (f.usable) {
        std::printf(" %13.3f%s", f.bic, &f == best ? "*" : (f.result.status ? "!" : " "));
      } else {
        std::printf(" %14s", f.result.status == ZELVAR_FIT_SINGULAR     ? "singular"
                             : f.result.status == ZELVAR_FIT_DEGENERATE ? "degenerate"
                                                                        : "not run");
      }
    }
    std::printf("\n");
  }
  if (best != nullptr) {
    std::printf("best: %s with G = %d\n", zelvar::run::model_name(best->model), best->groups);
  } else {
    std::printf("best: none (every fit failed)\n");
  }
  if (!json_path.empty()) {
    nlohmann::ordered_json out;
    out["program"] = "zelvar02-cluster-mpi";
    out["source"] = path;
    out["observations"] = n;
    out["variables"] = p;
    out["names"] = table.names;
    out["processes"] = mpi.size();
    out["hierarchy_observations"] = m;
    out["noise_density"] = noise_density;
    // Wall times of process 0: the whole run, the reading, the agglomeration of the sample
    // with its gather and broadcast, and the fits (with any sample fits).
    out["seconds"] = seconds;
    out["read_seconds"] = read_seconds;
    out["agglomeration_seconds"] = agglomeration_seconds;
    out["fit_seconds"] = seconds - read_seconds - agglomeration_seconds;
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const FitRow& f : fits) {
      nlohmann::ordered_json j;
      j["model"] = zelvar::run::model_name(f.model);
      j["groups"] = f.groups;
      j["status"] = zelvar_fit_status_text(f.result.status);
      if (f.usable) {
        j["log_likelihood"] = f.result.log_likelihood;
        j["bic"] = f.bic;
        j["iterations"] = f.result.iterations;
      }
      list.push_back(j);
    }
    out["fits"] = list;
    if (best != nullptr) {
      out["best"] = {{"model", zelvar::run::model_name(best->model)},
                     {"groups", best->groups},
                     {"proportions", best->parameters.proportions},
                     {"means", best->parameters.means}};
    }
    const std::string tmp = json_path + ".tmp";
    std::ofstream file(tmp);
    file << out.dump(2) << "\n";
    file.close();
    if (!file || std::rename(tmp.c_str(), json_path.c_str()) != 0) {
      std::remove(tmp.c_str());
      return fail(json_path + ": cannot write", true);
    }
  }
  return 0;
}
