// Reading a CSV file by byte ranges (csv_blocks.h).
#include "cluster_mpi/csv_blocks.h"

#include <fast_float/fast_float.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "cluster/table.h"

namespace zelvar::cluster_mpi {

namespace {

std::string read_range(const std::string& path, std::int64_t first, std::int64_t count) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(std::size_t(count), '\0');
  in.seekg(first);
  in.read(bytes.data(), count);
  if (in.gcount() != count) throw InputError(path + ": read failed");
  return bytes;
}

bool blank(const std::string& line) { return line.find_first_not_of(" \t\r") == std::string::npos; }

// The separator and the decimal mark in use; decimal 0: a cell's one comma or point, whichever
// it holds (never with the comma as separator).
struct Marks {
  char separator = ',';
  char decimal = '.';
};

// Blanks around a cell are not part of it, except the separator itself (a tab file's cells).
bool space(char c, char separator) { return (c == ' ' || c == '\t') && c != separator; }

std::vector<std::string> split(const std::string& line, char separator) {
  std::vector<std::string> cells;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = line.find(separator, start);
    std::string cell = line.substr(start, end == std::string::npos ? end : end - start);
    while (!cell.empty() && (cell.back() == '\r' || space(cell.back(), separator))) cell.pop_back();
    while (!cell.empty() && space(cell.front(), separator)) cell.erase(cell.begin());
    if (cell.size() >= 2 && cell.front() == '"' && cell.back() == '"') {
      cell = cell.substr(1, cell.size() - 2);
    }
    cells.push_back(cell);
    if (end == std::string::npos) return cells;
    start = end + 1;
  }
}

bool blank_range(const char* first, const char* last) {
  for (; first < last; ++first) {
    if (*first != ' ' && *first != '\t' && *first != '\r') return false;
  }
  return true;
}

// Rows are cut at line ends, so a quote left open at a line's end is a cell with a line break
// in it (or a stray quote): either way the line cannot be read on its own.
bool open_quote(const char* first, const char* last) {
  return std::count(first, last, '"') % 2 != 0;
}

/// One number at [first, last) with the decimal mark `decimal` ('.', ',', or 0: the comma
/// when the cell, which ends at `cell_end`, holds one). Both parsers round correctly, so a
/// value reads to the same double with either mark.
std::from_chars_result parse_number(const char* first, const char* last, const char* cell_end,
                                    char decimal, double& value) {
  if (decimal == 0) decimal = std::find(first, cell_end, ',') != cell_end ? ',' : '.';
  if (decimal == '.') return std::from_chars(first, last, value);
  const auto parsed = fast_float::from_chars_advanced(
      first, last, value, fast_float::parse_options(fast_float::chars_format::general, ','));
  return {parsed.ptr, parsed.ec};
}

/// `count` finite numbers separated by marks.separator (blanks around them allowed, a quoted
/// cell allowed) from [first, last) into out; false for anything else.
bool parse_numbers(const char* first, const char* last, int count, double* out, Marks marks) {
  for (int j = 0; j < count; ++j) {
    while (first < last && space(*first, marks.separator)) ++first;
    const bool quoted = first < last && *first == '"';
    if (quoted) ++first;
    const char* cell_end = std::find(first, last, quoted ? '"' : marks.separator);
    const auto parsed = parse_number(first, last, cell_end, marks.decimal, out[j]);
    if (parsed.ec != std::errc() || !std::isfinite(out[j])) return false;
    first = parsed.ptr;
    if (quoted) {
      if (first == last || *first != '"') return false;
      ++first;
    }
    while (first < last && (space(*first, marks.separator) || *first == '\r')) ++first;
    if (j + 1 < count) {
      if (first == last || *first != marks.separator) return false;
      ++first;
    }
  }
  return first == last;
}

}  // namespace

Table read_csv_blocks(distributed::Communicator& communicator, const std::string& path,
                      Format format, std::int64_t block_rows) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    throw InputError(path + ": cannot open: " + std::strerror(errno));
  }
  if (S_ISDIR(info.st_mode)) throw InputError(path + ": is a directory");
  const std::int64_t size = info.st_size;
  if (size == 0) throw InputError(path + ": the file is empty");
  const int rank = communicator.rank(), ranks = communicator.size();

  // The header: the first line, which every rank reads.
  const std::string head = read_range(path, 0, std::min<std::int64_t>(size, 1 << 20));
  const std::size_t header_end = head.find('\n');
  if (header_end == std::string::npos && std::int64_t(head.size()) < size) {
    throw InputError(path + ": header line longer than 1 MiB");
  }
  // The separator, as zelvar02-cluster settles it from the first lines of the same bytes.
  Marks marks;
  marks.separator = format.separator != 0
                        ? format.separator
                        : cluster::detect_separator(head, std::int64_t(head.size()) == size);
  if (format.decimal == ',' && marks.separator == ',')
    throw InputError(path + ": --decimal ',' needs another separator than the comma (--sep)");
  marks.decimal = format.decimal != 0 ? format.decimal : marks.separator == ',' ? '.' : 0;
  const std::string header = head.substr(0, header_end);
  if (open_quote(header.data(), header.data() + header.size()))
    throw InputError(path + ": the header line has a quote left open; a quoted cell cannot " +
                     "hold a line break here, as rows are cut at line ends");
  Table table;
  table.names = split(header, marks.separator);
  const int p = int(table.names.size());
  const std::int64_t data_start = header_end == std::string::npos ? size : header_end + 1;

  // Pass 1: the line starts in this rank's byte range [lo, hi) of the data. A line belongs to
  // the range that holds its first byte.
  const std::int64_t span = size - data_start;
  const std::int64_t lo = data_start + span * rank / ranks;
  const std::int64_t hi = data_start + span * (rank + 1) / ranks;
  std::vector<std::int64_t> starts;  // byte offsets of the non-blank lines that start here
  if (hi > lo) {
    // One byte before lo says whether lo itself starts a line.
    const std::int64_t from = lo > data_start ? lo - 1 : lo;
    const std::string bytes = read_range(path, from, hi - from);
    bool at_line_start = lo == data_start || bytes[0] == '\n';
    std::int64_t line_begin = -1;
    for (std::int64_t b = lo; b < hi; ++b) {
      const char c = bytes[std::size_t(b - from)];
      if (at_line_start) line_begin = b;
      at_line_start = c == '\n';
      // A line counts when a non-blank byte appears in it before its end (blank lines skipped).
      if (line_begin >= 0 && c != '\n' && c != '\r' && c != ' ' && c != '\t') {
        starts.push_back(line_begin);
        line_begin = -1;
      }
      if (c == '\n') line_begin = -1;
    }
    // A line that starts here but whose first non-blank byte lies beyond hi still starts here.
    if (line_begin >= 0) {
      const std::string rest = read_range(path, hi, std::min<std::int64_t>(size - hi, 1 << 20));
      const std::size_t end = rest.find('\n');
      if (!blank(rest.substr(0, end))) starts.push_back(line_begin);
    }
  }

  // Every rank's count of lines, then the global number of its first line.
  std::vector<std::int64_t> ones(ranks, 1);
  std::vector<double> counts(ranks);
  const double mine = double(starts.size());
  communicator.all_gather(&mine, ones.data(), counts.data());
  std::int64_t total = 0, my_first = 0;
  for (int r = 0; r < ranks; ++r) {
    if (r == rank) my_first = total;
    total += std::int64_t(counts[r]);
  }
  if (total == 0) throw InputError(path + ": no data rows after the header");

  // Where every block begins: the rank holding a block's first line publishes its offset.
  const std::int64_t blocks = distributed::block_count(total, block_rows);
  std::vector<double> offsets(blocks, 0.0), published(std::size_t(blocks) * ranks);
  for (std::int64_t b = 0; b < blocks; ++b) {
    const std::int64_t row = b * block_rows;
    if (row >= my_first && row < my_first + std::int64_t(starts.size())) {
      offsets[b] = double(starts[row - my_first] + 1);  // + 1: 0 means "not mine"
    }
  }
  std::vector<std::int64_t> every(ranks, blocks);
  communicator.all_gather(offsets.data(), every.data(), published.data());
  std::vector<std::int64_t> block_start(blocks + 1, size);
  for (std::int64_t b = 0; b < blocks; ++b) {
    for (int r = 0; r < ranks; ++r) {
      if (published[r * blocks + b] > 0)
        block_start[b] = std::int64_t(published[r * blocks + b]) - 1;
    }
  }

  // Pass 2: this rank's blocks, parsed line by line into the block layout.
  distributed::Shard& shard = table.shard;
  shard.total_rows = total;
  shard.p = p;
  shard.block_rows = block_rows;
  shard.blocks = distributed::blocks_of_rank(total, block_rows, rank, ranks);
  shard.x.resize(std::size_t(shard.local_rows()) * p);
  std::size_t at = 0;
  std::string problem;
  try {
    for (std::int64_t b = shard.blocks.first; b < shard.blocks.first + shard.blocks.count; ++b) {
      const std::int64_t rows = shard.rows_of(b);
      const std::string bytes =
          read_range(path, block_start[b], block_start[b + 1] - block_start[b]);
      std::size_t pos = 0;
      std::vector<double> values(p);
      for (std::int64_t i = 0; i < rows;) {
        const std::size_t end = std::min(bytes.find('\n', pos), bytes.size());
        const char* first = bytes.data() + pos;
        const char* last = bytes.data() + end;
        pos = end + 1;
        if (blank_range(first, last)) continue;
        if (!parse_numbers(first, last, p, values.data(), marks)) {
          // The slow path only names the fault.
          const std::int64_t row = b * block_rows + i + 1;  // 1-based data row
          if (open_quote(first, last)) {
            throw InputError(path + ": row " + std::to_string(row) +
                             " has a quote left open; a quoted cell cannot hold a line break " +
                             "here, as rows are cut at line ends");
          }
          const std::vector<std::string> cells = split(std::string(first, last), marks.separator);
          if (int(cells.size()) != p) {
            throw InputError(path + ": row " + std::to_string(row) + " has " +
                             std::to_string(cells.size()) + " cells, the header " +
                             std::to_string(p));
          }
          for (int j = 0; j < p; ++j) {
            if (!parse_numbers(cells[j].data(), cells[j].data() + cells[j].size(), 1,
                               values.data() + j, marks)) {
              throw InputError(path + ": row " + std::to_string(row) + ", column " +
                               std::to_string(j + 1) + " ('" + table.names[j] + "'): '" + cells[j] +
                               "' is not a finite number");
            }
          }
        }
        for (int j = 0; j < p; ++j)
          shard.x[at + std::size_t(i) + std::size_t(j) * rows] = values[j];
        ++i;
      }
      at += std::size_t(rows) * p;
    }
  } catch (const InputError& error) {
    problem = error.what();
  }
  // One collective tells every rank whether any rank found a bad row.
  const double failed = problem.empty() ? 0.0 : 1.0;
  std::vector<double> failures(ranks);
  communicator.all_gather(&failed, ones.data(), failures.data());
  for (double f : failures) {
    if (f != 0.0) throw InputError(problem, false);
  }
  return table;
}

}  // namespace zelvar::cluster_mpi
