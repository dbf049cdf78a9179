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

/// Limits that keep the memory of a read bounded whatever the input (a device without end, a
/// file without line ends): a larger cell, line or row is an error, found before it is held.
inline constexpr std::size_t kMaxCellBytes = std::size_t{1} << 20;  // 1 MiB
inline constexpr std::size_t kMaxLineBytes = std::size_t{1} << 26;  // 64 MiB
inline constexpr std::size_t kMaxRowCells = std::size_t{1} << 20;   // 1,048,576 cells

enum class HeaderMode { Detect, Present, Absent };

/// What a row with an empty, missing (NA) or non-numeric cell among the variables does: stop
/// the read with a message naming row and column, or leave the row out of the table.
enum class MissingMode { Error, Omit };

struct ReadOptions {
  /// Field separator; 0: detected from the first lines (see detect_separator).
  char separator = 0;
  /// Decimal mark: '.' or ','; 0: '.', and also ',' when the separator is not a comma (so a
  /// semicolon file with decimal commas reads as it was written).
  char decimal = 0;
  HeaderMode header = HeaderMode::Detect;
  /// Columns to keep, by name or 1-based number ("2", "waiting", "1:3"); empty: all but the
  /// identifiers.
  std::vector<std::string> columns;
  /// A column of identifiers (name or 1-based number): text kept beside the table, not a
  /// variable. Empty: none, unless the header's first cell is empty (row names, as R's
  /// write.csv and pandas' to_csv write them), which makes the first column the identifiers.
  std::string id;
  /// Variables wanted by name (a saved model's): found by name when the file has a header, else
  /// all columns but the identifiers, in order, which must be as many. Instead of `columns`.
  std::vector<std::string> variables;
  MissingMode missing = MissingMode::Error;
  /// Threads that parse a large file side by side (0: all cores, 1: one).
  int threads = 1;
  /// Files of at least this many bytes are parsed in pieces when threads allow it and no cell
  /// is quoted; smaller ones in one pass. Either way the table and the errors are the same.
  std::size_t pieces_from_bytes = std::size_t{1} << 20;
};

struct Table {
  std::vector<std::string> names;  // of the kept columns (x1, x2, ... without a header), UTF-8
  std::int64_t rows = 0;
  std::vector<double> values;  // rows by names.size(), column-major
  /// With identifiers: one per data row (the omitted ones too; UTF-8), and the column's header
  /// ("" for row names); empty without.
  std::vector<std::string> ids;
  std::optional<std::string> id_name;
  /// Data rows of the file (the header and blank lines not counted), and the 0-based ones among
  /// them left out by MissingMode::Omit, increasing; rows + omitted.size() == data_rows.
  std::int64_t data_rows = 0;
  std::vector<std::int64_t> omitted;
  char separator = ',';  // as used (given or detected)
  bool header = false;   // the file's first row named the columns
};

/// Parses one cell as a number: the whole cell (surrounding blanks aside) must be one decimal
/// or hexadecimal-free floating-point token. Returns the value, or the reason it is not one
/// ("empty cell", "missing value (NA)", "not a number", "not finite", "overflow"). decimal is
/// the decimal mark, '.' or ','; 0 takes either (a cell holds one at most).
struct CellValue {
  double value = 0.0;
  const char* problem = nullptr;
};
CellValue parse_cell(std::string_view cell, char decimal = '.');

/// The separator of a file that starts with `head` (complete: head is the whole file; else its
/// last, possibly cut, line is ignored): over the first 20 non-blank lines, semicolon if every
/// line has the same number, at least one, of semicolons outside double quotes (the first line
/// may have one fewer: a header above row names, as R's write.table writes it), else comma by
/// the same test, else tab, else blank, else comma. Semicolon comes first because a semicolon
/// file's decimal commas give every line the same count of commas too.
char detect_separator(std::string_view head, bool complete);

/// Valid UTF-8 unchanged; anything else read as Latin-1 (ISO 8859-1, each byte one code point)
/// and returned as UTF-8.
std::string to_utf8(std::string_view text);

/// Reads path as CSV ("-": standard input): a UTF-8 byte-order mark is skipped, CRLF and LF line
/// ends are accepted, blank lines are skipped, quoted cells may hold separators. The first row
/// is a header when none of its cells is a number, or when its first cell is empty and none of
/// the others is (HeaderMode::Detect), always or never as requested. Header text that is not
/// UTF-8 is taken as Latin-1. A regular file is read whole (then parsed in pieces when large);
/// anything else streams through in blocks, so memory holds the table and one row at a time.
Table read_table(const std::string& path, const ReadOptions& options);

}  // namespace zelvar::cluster

#endif  // ZELVAR_CLUSTER_TABLE_H
