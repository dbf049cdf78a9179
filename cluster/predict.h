// A result saved by zelvar02-cluster --json, applied to new rows: memberships, classification,
// uncertainty and the mixture's log density at each row, through the run layer's E-step.
#ifndef ZELVAR_CLUSTER_PREDICT_H
#define ZELVAR_CLUSTER_PREDICT_H

#include <string>
#include <vector>

#include "cluster/table.h"
#include "run/run.h"

namespace zelvar::cluster {

/// The chosen fit of a saved result, with what the run did to the data before it.
struct SavedModel {
  std::vector<std::string> names;      // the variables, in the fit's order
  std::vector<double> centre, spread;  // with --scale: x' = (x - centre) / spread
  run::Estimate estimate;
};

/// Reads the best fit of a JSON result; InputError (naming the file and the member) when the
/// document is not one or its arrays do not have the sizes the model needs.
SavedModel load_model(const std::string& path);

struct Prediction {
  run::Index rows = 0;              // of the table
  run::Index components = 0;        // K: G, or G + 1 with the noise component last
  std::vector<double> memberships;  // rows by K, column-major
  std::vector<int> classification;  // 1..G (0: noise), the first largest membership
  std::vector<double> uncertainty;  // 1 - max membership
  std::vector<double> log_density;  // log sum_k tau_k phi_k(x), noise included, x as given
};

/// The model applied to the table's rows (its columns the model's variables, in order).
Prediction predict(const SavedModel& model, const Table& table, const std::string& source);

/// One line per data row: row, its identifier, classification, uncertainty, memberships and
/// log density (NA for a row left out); path "-" is standard output. False with errno set when
/// the output cannot be written (a file is then left as it was).
bool write_prediction_csv(const std::string& path, const SavedModel& model,
                          const Prediction& prediction, const Table& table);

}  // namespace zelvar::cluster

#endif  // ZELVAR_CLUSTER_PREDICT_H
