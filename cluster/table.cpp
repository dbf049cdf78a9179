// CSV input through libcsv (quoting, separators, line ends) and fast_float (numbers).
#include "cluster/table.h"

#include <csv.h>
#include <fast_float/fast_float.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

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

Table read_table(const std::string& path, const ReadOptions& options) {
  std::error_code status;
  if (std::filesystem::is_directory(path, status))
    throw InputError(path + ": is a directory, not a file");
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) throw InputError(path + ": cannot open: " + std::strerror(errno));

  Reader reader;
  reader.path = path;
  reader.options = options;
  csv_parser parser;
  if (csv_init(&parser, CSV_APPEND_NULL) != 0) throw InputError(path + ": out of memory");
  csv_set_delim(&parser, static_cast<unsigned char>(options.separator));
  // Without a function of its own libcsv takes blanks and tabs as space, inline and so faster
  // than through a call per character.
  csv_set_space_func(&parser, options.separator == '\t' ? is_blank : nullptr);
  std::vector<char> buffer(1 << 20);
  bool first_chunk = true, any_byte = false;
  for (;;) {
    const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file.get());
    if (got == 0) {
      if (std::ferror(file.get())) {
        csv_free(&parser);
        throw InputError(path + ": read error: " + std::strerror(errno));
      }
      break;
    }
    std::size_t start = 0;
    if (first_chunk && got >= 3 && static_cast<unsigned char>(buffer[0]) == 0xEF &&
        static_cast<unsigned char>(buffer[1]) == 0xBB &&
        static_cast<unsigned char>(buffer[2]) == 0xBF)
      start = 3;  // UTF-8 byte-order mark
    first_chunk = false;
    if (got > start) any_byte = true;
    if (csv_parse(&parser, buffer.data() + start, got - start, on_field, on_record, &reader) !=
        got - start) {
      const std::string message = csv_strerror(csv_error(&parser));
      csv_free(&parser);
      throw InputError(path + ": " + message);
    }
    if (!reader.error.empty()) break;
  }
  csv_fini(&parser, on_field, on_record, &reader);
  csv_free(&parser);
  if (!reader.error.empty()) throw InputError(reader.error);
  if (!any_byte || !reader.header_done) throw InputError(path + ": the file is empty");
  if (reader.kept.empty()) throw InputError(path + ": no columns selected");
  const std::int64_t rows = static_cast<std::int64_t>(reader.columns[0].size());
  if (rows == 0) throw InputError(path + ": no data rows after the header");

  Table table;
  table.names = reader.names;
  table.rows = rows;
  table.values.reserve(static_cast<std::size_t>(rows) * reader.columns.size());
  for (auto& column : reader.columns) {
    table.values.insert(table.values.end(), column.begin(), column.end());
    std::vector<double>().swap(column);
  }
  return table;
}

}  // namespace zelvar::cluster
