// What zelvar02-cluster writes: the BIC table and the chosen fit on standard output, the
// per-row CSV and the JSON document.
#ifndef ZELVAR_CLUSTER_REPORT_H
#define ZELVAR_CLUSTER_REPORT_H

#include <cstdio>
#include <string>

#include "run/run.h"

namespace zelvar::cluster {

/// The BIC table (models by G, the best marked with *, a fit stopped at its iteration limit
/// with !, failed fits by a short word and their reasons listed below), then the chosen model's
/// proportions, sizes, means, covariance matrices and mean uncertainty.
void print_report(std::FILE* out, const run::Result& result, const std::string& source);

/// One line per observation: row, classification, uncertainty, memberships z1..zG (and noise).
/// Returns false (errno set) when the file cannot be written; the file is written whole or not
/// at all, so a failure leaves any earlier file at path as it was.
bool write_memberships_csv(const std::string& path, const run::Result& result);

/// The whole result as one JSON document; written and reported as write_memberships_csv.
bool write_json(const std::string& path, const run::Result& result, const std::string& source);

}  // namespace zelvar::cluster

#endif  // ZELVAR_CLUSTER_REPORT_H
