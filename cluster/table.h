// Reading a numeric table from a CSV file for zelvar02-cluster.
#ifndef ZELVAR_CLUSTER_TABLE_H
#define ZELVAR_CLUSTER_TABLE_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zelvar::cluster {

/// A problem with the input file; what() is one line naming the file and, where they apply,
/// the row (1-based, the header counted) and the column.
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class HeaderMode { Detect, Present, Absent };

struct ReadOptions {
  char separator = ',';
  HeaderMode header = HeaderMode::Detect;
  /// Columns to keep, by name or 1-based number ("2", "waiting", "1:3"); empty: all.
  std::vector<std::string> columns;
  /// Threads that parse a large file side by side (0: all cores, 1: one).
  int threads = 1;
  /// Files of at least this many bytes are parsed in pieces when threads allow it and no cell
  /// is quoted; smaller ones in one pass. Either way the table and the errors are the same.
  std::size_t pieces_from_bytes = std::size_t{1} << 20;
};

struct Table {
  std::vector<std::string> names;  // of the kept columns (x1, x2, ... without a header)
  std::int64_t rows = 0;
  std::vector<double> values;  // rows by names.size(), column-major
};

/// Parses one cell as a number: the whole cell (surrounding blanks aside) must be one decimal
/// or hexadecimal-free floating-point token. Returns the value, or the reason it is not one
/// ("empty cell", "missing value (NA)", "not a number", "not finite", "overflow").
struct CellValue {
  double value = 0.0;
  const char* problem = nullptr;
};
CellValue parse_cell(std::string_view cell);

/// Reads path as CSV: a UTF-8 byte-order mark is skipped, CRLF and LF line ends are accepted,
/// blank lines are skipped, quoted cells may hold separators. The first row is a header when
/// none of its cells is a number (HeaderMode::Detect), always or never as requested.
Table read_table(const std::string& path, const ReadOptions& options);

}  // namespace zelvar::cluster

#endif  // ZELVAR_CLUSTER_TABLE_H
