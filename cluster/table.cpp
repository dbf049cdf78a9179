// CSV input through libcsv (quoting, separators, line ends) and fast_float (numbers).
#include "cluster/table.h"

#include <csv.h>
#include <fast_float/fast_float.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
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

std::string shown(std::string_view cell) {
  std::string shown(cell.substr(0, 40));
  if (cell.size() > 40) shown += "...";
  return "'" + shown + "'";
}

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
  std::int64_t record = 0;  // records seen, the current one included (1-based)
  Record fields;            // the cells of the current record
  bool header_done = false;
  std::size_t width = 0;          // cells per row, fixed by the first row
  std::vector<std::size_t> kept;  // 0-based file columns kept, in output order
  std::vector<std::string> file_names;
  std::vector<std::string> names;
  std::vector<std::vector<double>> columns;
  std::string error;  // first problem; parsing ignores everything after it

  std::string where(std::size_t column) const {
    std::string text =
        path + ": row " + std::to_string(record) + ", column " + std::to_string(column + 1);
    if (!file_names.empty() && !file_names[column].empty())
      text += " ('" + file_names[column] + "')";
    return text;
  }

  void fail(std::string message) {
    if (error.empty()) error = std::move(message);
  }

  void choose_columns() {
    if (options.columns.empty()) {
      for (std::size_t j = 0; j < width; ++j) kept.push_back(j);
    } else {
      for (const std::string& selector : options.columns) {
        const auto colon = selector.find(':');
        auto number = [&](std::string_view text, std::size_t& out) {
          text = trim(text);
          if (text.empty()) return false;
          std::size_t value = 0;
          for (char c : text) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + std::size_t(c - '0');
            if (value > width + 1) value = width + 1;  // out of range either way
          }
          out = value;
          return true;
        };
        std::size_t first = 0, last = 0;
        if (colon != std::string::npos &&
            number(std::string_view(selector).substr(0, colon), first) &&
            number(std::string_view(selector).substr(colon + 1), last)) {
        } else if (number(selector, first)) {
          last = first;
        } else {
          // A name from the header.
          if (file_names.empty())
            return fail(path + ": --columns " + shown(selector) +
                        " names a column, but the file has no header");
          bool found = false;
          for (std::size_t j = 0; j < width && !found; ++j)
            if (file_names[j] == selector) {
              first = last = j + 1;
              found = true;
            }
          if (!found) return fail(path + ": --columns: no column named " + shown(selector));
        }
        if (first < 1 || last < first || last > width)
          return fail(path + ": --columns " + shown(selector) + ": the file has columns 1 to " +
                      std::to_string(width));
        for (std::size_t j = first - 1; j < last; ++j) {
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
    for (std::size_t t = 0; t < kept.size() && error.empty(); ++t) {
      const std::size_t j = kept[t];
      const CellValue cell = parse_cell(fields[j]);
      if (cell.problem != nullptr)
        return fail(where(j) + ": " + shown(trim(fields[j])) + " is " + cell.problem);
      columns[t].push_back(cell.value);
    }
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
      bool header = options.header == HeaderMode::Present;
      if (options.header == HeaderMode::Detect) {
        std::size_t text = 0;
        for (std::size_t j = 0; j < fields.size(); ++j) {
          const CellValue cell = parse_cell(fields[j]);
          if (cell.problem != nullptr && std::strcmp(cell.problem, "not a number") == 0) ++text;
        }
        if (text != 0 && text != fields.size()) {
          fields.clear();
          return fail(path + ": row 1 mixes numbers and text, so it is neither a header nor a " +
                      "data row (--header yes or --header no decides)");
        }
        header = text == fields.size();
      }
      if (header) {
        for (std::size_t j = 0; j < fields.size(); ++j) file_names.emplace_back(trim(fields[j]));
        choose_columns();
        fields.clear();
        return;
      }
      choose_columns();
    }
    if (error.empty() && fields.size() != width)
      fail(path + ": row " + std::to_string(record) + " has " + std::to_string(fields.size()) +
           " cell" + (fields.size() == 1 ? "" : "s") + ", row 1 has " + std::to_string(width));
    if (error.empty()) data_row();
    fields.clear();
  }
};

extern "C" void on_field(void* text, size_t length, void* state) {
  auto* reader = static_cast<Reader*>(state);
  if (!reader->error.empty()) return;
  reader->fields.add(static_cast<const char*>(text), length);
}

extern "C" void on_record(int, void* state) { static_cast<Reader*>(state)->end_record(); }

// Only the blank counts as space around unquoted cells, so a tab can be the separator.
extern "C" int is_blank(unsigned char c) { return c == ' ' ? 1 : 0; }

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

CellValue parse_cell(std::string_view cell) {
  cell = trim(cell);
  if (cell.empty()) return {0.0, "an empty cell"};
  if (equals_ignoring_case(cell, "NA") || equals_ignoring_case(cell, "N/A") ||
      equals_ignoring_case(cell, "NULL"))
    return {0.0, "a missing value"};
  std::string_view token = cell;
  if (token.front() == '+') token.remove_prefix(1);  // fast_float takes no leading plus
  if (token.empty() || token.front() == '+' || token.front() == ' ') return {0.0, "not a number"};
  double value = 0.0;
  const auto [end, code] = fast_float::from_chars(token.data(), token.data() + token.size(), value);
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
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  ~Parser() { csv_free(&parser_); }

  /// Parses text to its end and flushes the last record into reader; false with `message`
  /// set when libcsv itself fails (it reports no position).
  bool parse(std::string_view text, Reader& reader, std::string& message) {
    if (csv_parse(&parser_, text.data(), text.size(), on_field, on_record, &reader) !=
        text.size()) {
      message = csv_strerror(csv_error(&parser_));
      return false;
    }
    csv_fini(&parser_, on_field, on_record, &reader);
    return true;
  }

 private:
  csv_parser parser_;
};

// The whole file in memory, without a UTF-8 byte-order mark.
std::string file_bytes(const std::string& path) {
  std::error_code status;
  if (std::filesystem::is_directory(path, status))
    throw InputError(path + ": is a directory, not a file");
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) throw InputError(path + ": cannot open: " + std::strerror(errno));
  std::string bytes;
  const auto length = std::filesystem::file_size(path, status);
  if (!status) bytes.reserve(static_cast<std::size_t>(length));  // else (a pipe) it grows
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file.get());
    if (got == 0) {
      if (std::ferror(file.get())) throw InputError(path + ": read error: " + std::strerror(errno));
      break;
    }
    bytes.append(buffer.data(), got);
  }
  if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xEF &&
      static_cast<unsigned char>(bytes[1]) == 0xBB && static_cast<unsigned char>(bytes[2]) == 0xBF)
    bytes.erase(0, 3);
  return bytes;
}

// The file parsed in one pass: the reference for every result and every message.
void read_whole(std::string_view bytes, Reader& reader) {
  Parser parser(reader.path, reader.options.separator);
  std::string message;
  if (!parser.parse(bytes, reader, message)) throw InputError(reader.path + ": " + message);
}

// The file parsed in pieces side by side: the first line alone (the header, or the first data
// row), then the rest cut after line ends into one piece per thread, each with a reader that
// starts where the first line left off; `reader` gets the first line and `parts` the pieces'
// readers, in file order. Valid only without quotes (a quoted cell may hold a line end) and
// when the first line is not blank. Returns false when any piece found a problem: the caller
// then reads the file in one pass, so that the message names the row as that pass counts it.
bool read_in_pieces(std::string_view bytes, std::size_t threads, Reader& reader,
                    std::vector<Reader>& parts) {
  const std::size_t first_end = bytes.find('\n');
  if (first_end == std::string_view::npos || bytes.find('"') != std::string_view::npos)
    return false;
  const std::string_view first = bytes.substr(0, first_end + 1);
  if (trim(first.substr(0, first.size() - 1)).empty()) return false;
  std::string message;
  if (!Parser(reader.path, reader.options.separator).parse(first, reader, message) ||
      !reader.error.empty() || !reader.header_done)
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
  for (Reader& piece : readers)
    for (auto& column : piece.columns) column.clear();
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

}  // namespace

Table read_table(const std::string& path, const ReadOptions& options) {
  std::string bytes = file_bytes(path);
  Reader reader;
  reader.path = path;
  reader.options = options;
  const auto threads = static_cast<std::size_t>(run::resolve_threads(options.threads));
  bool done = false;
  std::vector<Reader> parts;  // after the first line, when parsed in pieces
  if (threads > 1 && bytes.size() >= options.pieces_from_bytes) {
    Reader head = reader;
    done = read_in_pieces(bytes, threads, head, parts);
    if (done) reader = std::move(head);
    if (!done) parts.clear();
  }
  if (!done) read_whole(bytes, reader);
  const bool empty = bytes.empty();
  std::string().swap(bytes);  // parsed: the text goes before the table is assembled
  if (!reader.error.empty()) throw InputError(reader.error);
  if (empty || !reader.header_done) throw InputError(path + ": the file is empty");
  if (reader.kept.empty()) throw InputError(path + ": no columns selected");
  std::size_t rows = reader.columns[0].size();
  for (const Reader& part : parts) rows += part.columns[0].size();
  if (rows == 0) throw InputError(path + ": no data rows after the header");

  // Column by column, each part's values freed once copied.
  Table table;
  table.names = reader.names;
  table.rows = static_cast<std::int64_t>(rows);
  table.values.reserve(rows * reader.columns.size());
  for (std::size_t t = 0; t < reader.columns.size(); ++t) {
    table.values.insert(table.values.end(), reader.columns[t].begin(), reader.columns[t].end());
    std::vector<double>().swap(reader.columns[t]);
    for (Reader& part : parts) {
      table.values.insert(table.values.end(), part.columns[t].begin(), part.columns[t].end());
      std::vector<double>().swap(part.columns[t]);
    }
  }
  return table;
}

}  // namespace zelvar::cluster
