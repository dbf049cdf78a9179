// What zelvar02-cluster writes: the BIC table and the chosen fit on standard output, the
// per-row CSV and the JSON document.
#ifndef ZELVAR_CLUSTER_REPORT_H
#define ZELVAR_CLUSTER_REPORT_H

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cluster/table.h"
#include "run/run.h"

namespace zelvar::cluster {

/// What the input adds to the per-row outputs: the file's data rows, those left out for missing
/// values, and the rows' identifiers (one per data row) when the file has them.
struct Rows {
  std::int64_t data_rows = 0;
  std::vector<std::int64_t> omitted;  // 0-based data rows, increasing
  const std::vector<std::string>* ids = nullptr;
  std::optional<std::string> id_name;  // the identifiers' header ("" for row names)
};
Rows rows_of(const Table& table);

/// The BIC table (models by G, the best marked with *, a fit stopped at its iteration limit
/// with !, failed fits by a short word and their reasons listed below), then the chosen model's
/// proportions, sizes, means, covariance matrices and mean uncertainty.
/// The source line says how many rows were left out, and which.
void print_report(std::FILE* out, const run::Result& result, const std::string& source,
                  const Rows& rows);

/// One line per data row: row, its identifier, classification, uncertainty, memberships z1..zG
/// (and noise); a row left out for missing values has NA in every field after its identifier.
/// Returns false (errno set) when the file cannot be written; the file is written whole or not
/// at all, so a failure leaves any earlier file at path as it was.
bool write_memberships_csv(const std::string& path, const run::Result& result, const Rows& rows);

/// The whole result as one JSON document (UTF-8, laid out as docs/result-schema.json says);
/// each fit's wall time only when `timings`, so that two runs give the same file. Written and
/// reported as write_memberships_csv.
bool write_json(const std::string& path, const run::Result& result, const std::string& source,
                const Rows& rows, bool timings);

/// A CSV cell for text: quoted (quotes doubled) when it holds a separator, quote, line end or
/// edge blank.
std::string csv_text(const std::string& text);

/// A JSON string literal; text that is not UTF-8 is taken as Latin-1.
std::string json_string(const std::string& text);

}  // namespace zelvar::cluster

#endif  // ZELVAR_CLUSTER_REPORT_H
