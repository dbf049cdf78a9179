// CSV input through libcsv (quoting, separators, line ends) and fast_float (numbers).
#include "cluster/table.h"

#include <csv.h>
#include <fast_float/fast_float.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "run/threads.h"

namespace zelvar::cluster {

namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A cell for a message, on one line: control characters as visible escapes (\n, \t, \r,
// \xHH), then at most 40 bytes of that, cut before a UTF-8 continuation byte.
std::string shown(std::string_view cell) {
  std::string shown;
  for (char c : to_utf8(cell)) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      shown += "\\n";
    } else if (c == '\t') {
      shown += "\\t";
    } else if (c == '\r') {
      shown += "\\r";
    } else if (byte < 0x20 || byte == 0x7F) {
      constexpr char kHex[] = "0123456789abcdef";
      shown += "\\x";
      shown += kHex[byte >> 4];
      shown += kHex[byte & 15];
    } else {
      shown += c;
    }
  }
  if (shown.size() > 40) {
    std::size_t cut = 40;
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
    shown.resize(cut);
    shown += "...";
  }
  return "'" + shown + "'";
}

std::string mib(std::size_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

// The cells of the current record in one buffer that is reused from record to record, so that
// a cell costs no allocation.
class Record {
 public:
  void add(const char* text, std::size_t length) {
    text_.append(text, length);
    ends_.push_back(text_.size());
  }
  void clear() {
    text_.clear();
    ends_.clear();
  }
  std::size_t size() const { return ends_.size(); }
  /// The record's text and one separator per cell: its length in the file, quotes aside.
  std::size_t bytes() const { return text_.size() + ends_.size(); }
  std::string_view operator[](std::size_t j) const {
    const std::size_t begin = j == 0 ? 0 : ends_[j - 1];
    return std::string_view(text_).substr(begin, ends_[j] - begin);
  }

 private:
  std::string text_;
  std::vector<std::size_t> ends_;
};

struct Reader {
  std::string path;
  ReadOptions options;
  char decimal = '.';       // the decimal mark in use; 0: either
  std::int64_t record = 0;  // records seen, the current one included (1-based)
  Record fields;            // the cells of the current record
  bool header_done = false;
  bool row_names = false;         // the header's first cell is empty: column 1 names the rows
  std::size_t width = 0;          // cells per row, fixed by the first row
  std::int64_t width_row = 1;     // the row that fixed it (2 for a header one cell short)
  std::vector<std::size_t> kept;  // 0-based file columns kept, in output order
  std::optional<std::size_t> id;  // 0-based column of identifiers
  std::vector<std::string> file_names;
  std::vector<std::string> names;
  std::vector<std::vector<double>> columns;
  std::vector<std::string> ids;
  std::int64_t data_rows = 0;         // data rows seen by this reader
  std::vector<std::int64_t> omitted;  // of those, the 0-based ones left out
  std::string error;                  // first problem; parsing ignores everything after it

  std::string where(std::size_t column) const {
    std::string text =
        path + ": row " + std::to_string(record) + ", column " + std::to_string(column + 1);
    if (!file_names.empty() && !file_names[column].empty())
      text += " (" + shown(file_names[column]) + ")";
    return text;
  }

  void fail(std::string message) {
    if (error.empty()) error = std::move(message);
  }

  /// The header is read and the columns not chosen yet (that waits for the first data row).
  bool columns_pending = false;
  void settle_columns() {
    columns_pending = false;
    choose_columns();
  }

  // A 1-based column number ("3") or a header name; nothing (and a message) otherwise.
  std::optional<std::size_t> column_number(std::string_view text) const {
    const std::string_view digits = trim(text);
    if (!digits.empty() &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      std::size_t value = 0;
      for (char c : digits) value = std::min(value * 10 + std::size_t(c - '0'), width + 1);
      return value;  // out of range when above width; the caller says so
    }
    for (std::size_t j = 0; j < file_names.size(); ++j)
      if (file_names[j] == text) return j + 1;
    return std::nullopt;
  }

  // The columns of a saved model's variables: by name under a header, else by position.
  void choose_variables() {
    if (file_names.empty()) {
      // Without a header a column j is named x<j>: a model fitted on some of the columns
      // (constant ones left out) names the ones it used, and those columns are taken.
      for (const std::string& variable : options.variables) {
        const std::string_view digits =
            variable.size() > 1 ? std::string_view(variable).substr(1) : std::string_view();
        const bool generated =
            variable.size() > 1 && variable[0] == 'x' && digits.size() < 10 && digits[0] != '0' &&
            std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
        const std::size_t j = generated ? std::stoul(std::string(digits)) - 1 : width;
        if (j >= width || j == id || std::find(kept.begin(), kept.end(), j) != kept.end()) {
          kept.clear();
          break;
        }
        kept.push_back(j);
      }
      if (kept.empty())
        for (std::size_t j = 0; j < width; ++j)
          if (j != id) kept.push_back(j);
      if (kept.size() != options.variables.size())
        return fail(path + ": the file has " + std::to_string(kept.size()) +
                    " columns of data and no header; the model has " +
                    std::to_string(options.variables.size()) + " variables");
    } else {
      for (const std::string& variable : options.variables) {
        std::size_t j = 0;
        while (j < width && file_names[j] != variable) ++j;
        if (j == width) return fail(path + ": no column named " + shown(variable));
        if (j == id)
          return fail(path + ": column " + std::to_string(j + 1) +
                      " holds the identifiers, not a variable");
        kept.push_back(j);
      }
    }
    names = options.variables;
    columns.resize(kept.size());
  }

  void choose_columns() {
    if (!options.id.empty()) {
      const auto number = column_number(options.id);
      if (!number)
        return fail(path + ": --id: " +
                    (file_names.empty()
                         ? shown(options.id) + " names a column, but the file " + "has no header"
                         : "no column named " + shown(options.id)));
      if (*number < 1 || *number > width)
        return fail(path + ": --id " + shown(options.id) + ": the file has columns 1 to " +
                    std::to_string(width));
      if (row_names && *number != 1)
        return fail(path + ": --id " + shown(options.id) +
                    ": column 1 holds the row names already (its header cell is empty)");
      id = *number - 1;
    } else if (row_names) {
      id = 0;
    }
    if (!options.variables.empty()) return choose_variables();
    if (options.columns.empty()) {
      for (std::size_t j = 0; j < width; ++j)
        if (j != id) kept.push_back(j);
    } else {
      for (const std::string& selector : options.columns) {
        const auto colon = selector.find(':');
        std::size_t first = 0, last = 0;
        const auto is_number = [](std::string_view text) {
          text = trim(text);
          return !text.empty() &&
                 std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
        };
        const std::string_view whole(selector);
        if (colon != std::string::npos && is_number(whole.substr(0, colon)) &&
            is_number(whole.substr(colon + 1))) {
          first = *column_number(whole.substr(0, colon));
          last = *column_number(whole.substr(colon + 1));
        } else if (const auto number = column_number(selector)) {
          first = last = *number;
        } else if (file_names.empty()) {
          return fail(path + ": --columns " + shown(selector) +
                      " names a column, but the file has no header");
        } else {
          return fail(path + ": --columns: no column named " + shown(selector));
        }
        if (first < 1 || last < first || last > width)
          return fail(path + ": --columns " + shown(selector) + ": the file has columns 1 to " +
                      std::to_string(width));
        for (std::size_t j = first - 1; j < last; ++j) {
          if (j == id)
            return fail(path + ": --columns: column " + std::to_string(j + 1) +
                        " holds the identifiers, not a variable");
          for (std::size_t k : kept)
            if (k == j)
              return fail(path + ": --columns: column " + std::to_string(j + 1) +
                          " selected twice");
          kept.push_back(j);
        }
      }
    }
    for (std::size_t j : kept)
      names.push_back(!file_names.empty() && !file_names[j].empty() ? file_names[j]
                                                                    : "x" + std::to_string(j + 1));
    columns.resize(kept.size());
  }

  void data_row() {
    if (id) ids.push_back(to_utf8(trim(fields[*id])));
    for (std::size_t t = 0; t < kept.size() && error.empty(); ++t) {
      const std::size_t j = kept[t];
      const CellValue cell = parse_cell(fields[j], decimal);
      if (cell.problem != nullptr) {
        if (options.missing == MissingMode::Omit) {
          for (std::size_t u = 0; u < t; ++u) columns[u].pop_back();
          omitted.push_back(data_rows++);
          return;
        }
        return fail(where(j) + ": " + shown(trim(fields[j])) + " is " + cell.problem);
      }
      columns[t].push_back(cell.value);
    }
    ++data_rows;
  }

  void end_record() {
    ++record;
    if (!error.empty()) return;
    // A line holding nothing but blanks counts as blank.
    if (fields.size() == 1 && trim(fields[0]).empty()) {
      --record;
      fields.clear();
      return;
    }
    if (!header_done) {
      header_done = true;
      width = fields.size();
      // An empty first cell above names (R's write.csv, pandas' to_csv): the rows' names.
      const bool names_first = width > 1 && trim(fields[0]).empty();
      bool header = options.header == HeaderMode::Present;
      if (options.header == HeaderMode::Detect) {
        std::size_t text = 0;
        for (std::size_t j = 0; j < fields.size(); ++j) {
          const CellValue cell = parse_cell(fields[j], decimal);
          if (cell.problem != nullptr && std::strcmp(cell.problem, "not a number") == 0) ++text;
        }
        if (names_first && text == width - 1) {
          header = true;
        } else if (text != 0 && text != fields.size()) {
          fields.clear();
          return fail(path + ": row 1 mixes numbers and text, so it is neither a header nor a " +
                      "data row (--header yes or --header no decides)");
        } else {
          header = text == fields.size();
        }
      }
      if (header) {
        row_names = names_first;
        for (std::size_t j = 0; j < fields.size(); ++j)
          file_names.push_back(to_utf8(trim(fields[j])));
        // The columns are chosen at the first data row, which may show the header one cell
        // short.
        columns_pending = true;
        fields.clear();
        return;
      }
      choose_columns();
    } else if (columns_pending) {
      // A header one cell short of the data rows (R's write.table): as R's read.table takes
      // it, the first column holds the rows' names and the header names the others.
      if (!row_names && fields.size() == width + 1) {
        file_names.insert(file_names.begin(), std::string());
        ++width;
        row_names = true;
        width_row = record;
      }
      settle_columns();
    }
    if (error.empty() && fields.size() != width)
      fail(path + ": row " + std::to_string(record) + " has " + std::to_string(fields.size()) +
           " cell" + (fields.size() == 1 ? "" : "s") + ", row " + std::to_string(width_row) +
           " has " + std::to_string(width));
    if (error.empty()) data_row();
    fields.clear();
  }
};

extern "C" void on_field(void* text, size_t length, void* state) {
  auto* reader = static_cast<Reader*>(state);
  if (!reader->error.empty()) return;
  reader->fields.add(static_cast<const char*>(text), length);
  // The parser checks cells still open between slices; a cell completed within a slice here.
  // A record may span lines inside quotes, so its own length is bounded here too.
  if (length > kMaxCellBytes)
    reader->fail(reader->path + ": row " + std::to_string(reader->record + 1) + ", column " +
                 std::to_string(reader->fields.size()) + ": a cell longer than " +
                 mib(kMaxCellBytes));
  else if (reader->fields.bytes() > kMaxLineBytes)
    reader->fail(reader->path + ": row " + std::to_string(reader->record + 1) + " is longer than " +
                 mib(kMaxLineBytes));
  else if (reader->fields.size() > kMaxRowCells)
    reader->fail(reader->path + ": row " + std::to_string(reader->record + 1) + " has more than " +
                 std::to_string(kMaxRowCells) + " cells");
}

extern "C" void on_record(int, void* state) { static_cast<Reader*>(state)->end_record(); }

// Only the blank counts as space around unquoted cells, so a tab can be the separator.
extern "C" int is_blank(unsigned char c) { return c == ' ' ? 1 : 0; }

bool valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // Lead byte: length and the smallest code point it may encode (no overlong forms).
    std::size_t length = 0;
    std::uint32_t code = 0, least = 0;
    if ((c & 0xE0) == 0xC0)
      length = 2, code = c & 0x1F, least = 0x80;
    else if ((c & 0xF0) == 0xE0)
      length = 3, code = c & 0x0F, least = 0x800;
    else if ((c & 0xF8) == 0xF0)
      length = 4, code = c & 0x07, least = 0x10000;
    else
      return false;
    if (i + length > n) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      code = (code << 6) | (s[i + k] & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

}  // namespace

std::string to_utf8(std::string_view text) {
  if (valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() * 2);
  for (unsigned char c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

char detect_separator(std::string_view head, bool complete) {
  // Counts per line outside double quotes (a doubled quote inside a quoted cell toggles twice).
  // The blank comes last: a comma, semicolon or tab file may hold blanks inside its cells.
  constexpr char kCandidates[] = {';', ',', '\t', ' '};
  constexpr std::size_t kCount = sizeof kCandidates;
  std::vector<std::array<std::size_t, kCount>> counts;
  std::size_t begin = 0;
  while (begin < head.size() && counts.size() < 20) {
    std::size_t end = head.find('\n', begin);
    if (end == std::string_view::npos) {
      if (!complete) break;
      end = head.size();
    }
    std::string_view line = head.substr(begin, end - begin);
    begin = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (trim(line).empty()) continue;
    std::array<std::size_t, kCount> count{};
    bool quoted = false;
    for (char c : line) {
      if (c == '"') quoted = !quoted;
      if (quoted) continue;
      for (std::size_t k = 0; k < kCount; ++k) count[k] += c == kCandidates[k];
    }
    counts.push_back(count);
  }
  // The same count on every line; or, as R's write.table writes a header above row names,
  // one fewer on the first line than on each of the others.
  for (std::size_t k = 0; k < kCount; ++k) {
    if (counts.empty()) break;
    const std::size_t rows = counts.size() > 1 ? counts[1][k] : counts[0][k];
    const bool same =
        rows > 0 && (counts[0][k] == rows || counts[0][k] + 1 == rows) &&
        std::all_of(counts.begin() + 1, counts.end(), [&](const auto& c) { return c[k] == rows; });
    if (same) return kCandidates[k];
  }
  return ',';
}

CellValue parse_cell(std::string_view cell, char decimal) {
  cell = trim(cell);
  if (cell.empty()) return {0.0, "an empty cell"};
  if (equals_ignoring_case(cell, "NA") || equals_ignoring_case(cell, "N/A") ||
      equals_ignoring_case(cell, "NULL"))
    return {0.0, "a missing value"};
  std::string_view token = cell;
  if (token.front() == '+') token.remove_prefix(1);  // fast_float takes no leading plus
  if (token.empty() || token.front() == '+' || token.front() == ' ') return {0.0, "not a number"};
  double value = 0.0;
  if (decimal == 0) decimal = token.find(',') != std::string_view::npos ? ',' : '.';
  const auto [end, code] =
      decimal == '.' ? fast_float::from_chars(token.data(), token.data() + token.size(), value)
                     : fast_float::from_chars_advanced(
                           token.data(), token.data() + token.size(), value,
                           fast_float::parse_options(fast_float::chars_format::general, decimal));
  if (end != token.data() + token.size()) return {0.0, "not a number"};
  if (code == std::errc::result_out_of_range) return {0.0, "out of the range of doubles"};
  if (code != std::errc()) return {0.0, "not a number"};
  if (std::isnan(value)) return {0.0, "not a number (NaN)"};
  if (std::isinf(value)) {
    // "inf" and "infinity" spelled out, or a finite spelling beyond the largest double.
    const char first = token.front() == '-' ? (token.size() > 1 ? token[1] : '-') : token.front();
    if (first == 'i' || first == 'I') return {0.0, "infinite"};
    return {0.0, "out of the range of doubles"};
  }
  return {value, nullptr};
}

namespace {

// A csv_parser that frees itself.
class Parser {
 public:
  Parser(const std::string& path, char separator) {
    if (csv_init(&parser_, CSV_APPEND_NULL) != 0) throw InputError(path + ": out of memory");
    csv_set_delim(&parser_, static_cast<unsigned char>(separator));
    // Without a function of its own libcsv takes blanks and tabs as space, inline and so
    // faster than through a call per character.
    csv_set_space_func(&parser_, separator == '\t' ? is_blank : nullptr);
    // libcsv grows a cell's buffer by this much at a time (128 bytes by default): a long cell
    // then costs a few reallocations rather than one per 128 bytes.
    csv_set_blk_size(&parser_, std::size_t{1} << 16);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  ~Parser() { csv_free(&parser_); }

  /// Parses the next part of the text, in slices so that a cell growing past the limit stops
  /// the parse before libcsv holds much more of it; false with `message` set when libcsv itself
  /// fails (it reports no position). A problem in the rows goes to reader.error, and the rest
  /// of the text is then skipped.
  bool feed(std::string_view text, Reader& reader, std::string& message) {
    constexpr std::size_t kSlice = std::size_t{1} << 18;
    for (std::size_t at = 0; at < text.size() && reader.error.empty(); at += kSlice) {
      const std::string_view slice = text.substr(at, kSlice);
      if (csv_parse(&parser_, slice.data(), slice.size(), on_field, on_record, &reader) !=
          slice.size()) {
        message = csv_strerror(csv_error(&parser_));
        return false;
      }
      if (parser_.entry_pos > kMaxCellBytes)
        reader.fail(reader.path + ": row " + std::to_string(reader.record + 1) + ", column " +
                    std::to_string(reader.fields.size() + 1) + ": a cell longer than " +
                    mib(kMaxCellBytes));
    }
    return true;
  }
  /// Flushes the last record.
  void finish(Reader& reader) { csv_fini(&parser_, on_field, on_record, &reader); }

  /// The whole text, then the end.
  bool parse(std::string_view text, Reader& reader, std::string& message) {
    if (!feed(text, reader, message)) return false;
    if (reader.error.empty()) finish(reader);
    return true;
  }

 private:
  csv_parser parser_;
};

// The input's bytes block by block, checked as they come: no NUL byte (not a text file) and no
// line longer than the limit, so that neither a device without end nor a file without line
// ends is held beyond the limit. A UTF-8 byte-order mark at the start is dropped.
class Source {
 public:
  Source(const std::string& path, const std::string& name) : name_(name) {
    if (path == "-") {
      fd_ = STDIN_FILENO;
    } else {
      fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd_ < 0) throw InputError(name + ": cannot open: " + std::strerror(errno));
      owned_ = true;
    }
    struct stat status {};
    if (::fstat(fd_, &status) != 0) {
      const int code = errno;
      close();
      throw InputError(name + ": cannot read: " + std::strerror(code));
    }
    if (S_ISDIR(status.st_mode)) {
      close();
      throw InputError(name + ": is a directory, not a file");
    }
    if (S_ISREG(status.st_mode)) size_ = static_cast<std::size_t>(status.st_size);
    buffer_.resize(kBlock);
  }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  ~Source() { close(); }

  /// The file's size when it is a regular file.
  std::optional<std::size_t> size() const { return size_; }

  /// The next block (empty at the end of the input). A block is filled as far as the input
  /// allows, so that a pipe delivering a few bytes at a time gives blocks of the usual size.
  std::string_view next() {
    std::size_t filled = 0;
    while (filled < buffer_.size()) {
      const ssize_t got = ::read(fd_, buffer_.data() + filled, buffer_.size() - filled);
      if (got < 0) {
        if (errno == EINTR) continue;
        throw InputError(name_ + ": read error: " + std::strerror(errno));
      }
      if (got == 0) break;
      filled += static_cast<std::size_t>(got);
    }
    std::string_view block(buffer_.data(), filled);
    if (first_) {
      first_ = false;
      if (block.substr(0, 3) == "\xEF\xBB\xBF") block.remove_prefix(3);
    }
    check(block);
    return block;
  }

 private:
  static constexpr std::size_t kBlock = std::size_t{1} << 20;

  void check(std::string_view block) {
    if (const void* nul = std::memchr(block.data(), 0, block.size())) {
      const auto at = static_cast<std::size_t>(static_cast<const char*>(nul) - block.data());
      const auto before = std::count(block.begin(), block.begin() + std::ptrdiff_t(at), '\n');
      throw InputError(name_ + ": line " + std::to_string(line_ + before) +
                       " holds a NUL byte: this is not a text file");
    }
    std::size_t start = 0;
    for (;;) {
      const void* found = std::memchr(block.data() + start, '\n', block.size() - start);
      const std::size_t end =
          found ? std::size_t(static_cast<const char*>(found) - block.data()) : block.size();
      if (run_ + (end - start) > kMaxLineBytes)
        throw InputError(name_ + ": line " + std::to_string(line_) + " is longer than " +
                         mib(kMaxLineBytes));
      if (!found) {
        run_ += end - start;
        return;
      }
      run_ = 0;
      ++line_;
      start = end + 1;
    }
  }
  void close() {
    if (owned_ && fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::string name_;
  int fd_ = -1;
  bool owned_ = false;
  bool first_ = true;
  std::optional<std::size_t> size_;
  std::vector<char> buffer_;
  std::int64_t line_ = 1;  // of the block's next byte
  std::size_t run_ = 0;    // bytes of that line before the block
};

// The file parsed in pieces side by side: the first line alone (the header, or the first data
// row), then the rest cut after line ends into one piece per thread, each with a reader that
// starts where the first line left off; `reader` gets the first line and `parts` the pieces'
// readers, in file order. Valid only without quotes (a quoted cell may hold a line end) and
// when the first line is not blank. Returns false when any piece found a problem: the caller
// then reads the file in one pass, so that the message names the row as that pass counts it.
bool read_in_pieces(std::string_view bytes, std::size_t threads, Reader& reader,
                    std::vector<Reader>& parts) {
  std::size_t first_end = bytes.find('\n');
  if (first_end == std::string_view::npos || bytes.find('"') != std::string_view::npos)
    return false;
  if (trim(bytes.substr(0, first_end)).empty()) return false;
  std::string message;
  {
    // A header alone leaves the columns to the first data row: that row then joins it.
    Reader header = reader;
    if (!Parser(reader.path, reader.options.separator)
             .parse(bytes.substr(0, first_end + 1), header, message) ||
        !header.error.empty() || !header.header_done)
      return false;
    if (header.columns_pending) {
      first_end = bytes.find('\n', first_end + 1);
      if (first_end == std::string_view::npos ||
          trim(bytes.substr(bytes.find('\n') + 1, first_end - bytes.find('\n') - 1)).empty())
        return false;
    }
  }
  const std::string_view first = bytes.substr(0, first_end + 1);
  if (!Parser(reader.path, reader.options.separator).parse(first, reader, message) ||
      !reader.error.empty() || !reader.header_done || reader.columns_pending)
    return false;

  const std::string_view rest = bytes.substr(first_end + 1);
  std::vector<std::string_view> pieces;
  for (std::size_t begin = 0; begin < rest.size();) {
    std::size_t end = std::min(rest.size(), begin + rest.size() / threads + 1);
    if (end < rest.size()) {
      end = rest.find('\n', end);
      end = end == std::string_view::npos ? rest.size() : end + 1;
    }
    pieces.push_back(rest.substr(begin, end - begin));
    begin = end;
  }
  std::vector<Reader>& readers = parts;
  readers.assign(pieces.size(), reader);
  for (Reader& piece : readers) {
    for (auto& column : piece.columns) column.clear();
    piece.ids.clear();
    piece.omitted.clear();
    piece.data_rows = 0;
  }
  std::vector<char> failed(pieces.size(), 0);
  auto parse_piece = [&](std::size_t k) {
    std::string piece_message;
    try {
      Parser parser(reader.path, reader.options.separator);
      failed[k] = !parser.parse(pieces[k], readers[k], piece_message) || !readers[k].error.empty();
    } catch (...) {
      failed[k] = 1;
    }
  };
  {
    std::vector<std::jthread> pool;
    pool.reserve(pieces.size());
    // Pieces whose thread cannot start (std::system_error: no memory for a stack, a process
    // limit) are parsed on this thread; each piece's result is the same wherever it is parsed.
    std::size_t started = 0;
    for (; started < pieces.size(); ++started) {
      try {
        pool.emplace_back(parse_piece, started);
      } catch (const std::system_error&) {
        break;
      }
    }
    for (std::size_t k = started; k < pieces.size(); ++k) parse_piece(k);
  }
  for (char f : failed)
    if (f) return false;
  return true;
}

// Resolves the options that depend on the text: the separator (detected from `head` when not
// given) and the decimal mark.
void settle_format(Reader& reader, std::string_view head, bool complete) {
  ReadOptions& options = reader.options;
  if (options.separator == 0) options.separator = detect_separator(head, complete);
  if (options.decimal == ',' && options.separator == ',')
    throw InputError(reader.path +
                     ": --decimal ',' needs another separator than the comma (--sep)");
  reader.decimal = options.decimal != 0 ? options.decimal : options.separator == ',' ? '.' : 0;
}

}  // namespace

Table read_table(const std::string& path, const ReadOptions& options) {
  const std::string name = path == "-" ? "standard input" : path;
  Source source(path, name);
  Reader reader;
  reader.path = name;
  reader.options = options;
  const auto threads = static_cast<std::size_t>(run::resolve_threads(options.threads));
  std::vector<Reader> parts;  // after the first line, when parsed in pieces
  bool empty = true;
  if (source.size()) {
    // A regular file: whole in memory, then in pieces side by side or in one pass.
    std::string bytes;
    bytes.reserve(*source.size());
    for (std::string_view block = source.next(); !block.empty(); block = source.next())
      bytes.append(block);
    settle_format(reader, std::string_view(bytes).substr(0, std::size_t{1} << 20),
                  bytes.size() <= std::size_t{1} << 20);
    bool done = false;
    if (threads > 1 && bytes.size() >= options.pieces_from_bytes) {
      Reader head = reader;
      done = read_in_pieces(bytes, threads, head, parts);
      if (done) reader = std::move(head);
      if (!done) parts.clear();
    }
    if (!done) {
      Parser parser(reader.path, reader.options.separator);
      std::string message;
      if (!parser.parse(bytes, reader, message)) throw InputError(reader.path + ": " + message);
    }
    empty = bytes.empty();
  } else {
    // A pipe, a device or a terminal: block by block through one parser; the first block
    // settles the separator.
    std::optional<Parser> parser;
    std::string message;
    for (std::string_view block = source.next(); !block.empty(); block = source.next()) {
      if (!parser) {
        settle_format(reader, block, false);
        parser.emplace(reader.path, reader.options.separator);
      }
      empty = false;
      if (!parser->feed(block, reader, message)) throw InputError(reader.path + ": " + message);
      if (!reader.error.empty()) break;
    }
    if (parser && reader.error.empty()) parser->finish(reader);
  }
  if (reader.error.empty() && reader.columns_pending) reader.settle_columns();  // a header alone
  if (!reader.error.empty()) throw InputError(reader.error);
  if (empty || !reader.header_done) throw InputError(name + ": the file is empty");
  if (reader.kept.empty()) throw InputError(name + ": no columns selected");
  std::size_t rows = reader.columns[0].size();
  for (const Reader& part : parts) rows += part.columns[0].size();
  if (rows == 0)
    throw InputError(name +
                     (reader.data_rows == 0 && parts.empty()
                          ? ": no data rows after the header"
                          : ": no data rows left once those with missing values are omitted"));

  // Column by column, each part's values freed once copied.
  Table table;
  table.names = reader.names;
  table.rows = static_cast<std::int64_t>(rows);
  table.separator = reader.options.separator;
  table.header = !reader.file_names.empty();
  table.values.reserve(rows * reader.columns.size());
  for (std::size_t t = 0; t < reader.columns.size(); ++t) {
    table.values.insert(table.values.end(), reader.columns[t].begin(), reader.columns[t].end());
    std::vector<double>().swap(reader.columns[t]);
    for (Reader& part : parts) {
      table.values.insert(table.values.end(), part.columns[t].begin(), part.columns[t].end());
      std::vector<double>().swap(part.columns[t]);
    }
  }
  if (reader.id) {
    table.id_name = reader.row_names            ? std::string()
                    : reader.file_names.empty() ? std::string()
                                                : reader.file_names[*reader.id];
    table.ids = std::move(reader.ids);
    for (Reader& part : parts)
      table.ids.insert(table.ids.end(), std::make_move_iterator(part.ids.begin()),
                       std::make_move_iterator(part.ids.end()));
  }
  table.omitted = std::move(reader.omitted);
  table.data_rows = reader.data_rows;
  for (const Reader& part : parts) {
    for (std::int64_t row : part.omitted) table.omitted.push_back(table.data_rows + row);
    table.data_rows += part.data_rows;
  }
  return table;
}

}  // namespace zelvar::cluster
