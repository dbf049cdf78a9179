// The CSV reader: files as spreadsheets, R and pandas write them (separators, decimal commas,
// row names, Latin-1 headers, identifiers, missing values), the limits that bound its memory, and
// its parse in pieces side by side, whose table and messages must be those of the one-pass parse
// whatever the number of pieces.
#include "cluster/table.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace zelvar::cluster {
namespace {

// The files written, removed when the process ends (some are tens of MiB).
struct WrittenFiles {
  std::vector<std::string> paths;
  ~WrittenFiles() {
    for (const std::string& path : paths) std::remove(path.c_str());
  }
} written_files;

std::string write_file(const std::string& name, const std::string& text) {
  // One name per process: ctest runs each case as its own process side by side, and other
  // builds' tests may share the temporary directory.
  const std::string path =
      ::testing::TempDir() + "/table_test_" + std::to_string(::getpid()) + "_" + name;
  std::ofstream(path, std::ios::binary) << text;
  written_files.paths.push_back(path);
  return path;
}

// Rows with CRLF and LF ends, blank lines, blanks around cells and numbers of every form.
std::string mixed_rows(int rows, bool header) {
  std::string text = header ? "\xEF\xBB\xBF"
                              "alpha, beta ,gamma\n"
                            : "";
  char line[160];
  for (int i = 0; i < rows; ++i) {
    std::snprintf(line, sizeof line, "%s%.17g,\t%d , %.6e%s", i % 7 == 0 ? " " : "", 0.1 * i - 3.0,
                  i * 13 - 500, 1.0 / (i + 1), i % 3 == 0 ? "\r\n" : "\n");
    text += line;
    if (i % 50 == 17) text += "\n";
    if (i % 90 == 5) text += "   \r\n";
  }
  return text;
}

Table read(const std::string& path, int threads, ReadOptions options = {}) {
  options.threads = threads;
  options.pieces_from_bytes = 1;  // every file in pieces when threads allow
  return read_table(path, options);
}

std::string message(const std::string& path, int threads, ReadOptions options = {}) {
  try {
    read(path, threads, options);
  } catch (const InputError& error) {
    return error.what();
  }
  return "no error";
}

void expect_same(const Table& a, const Table& b) {
  EXPECT_EQ(a.names, b.names);
  EXPECT_EQ(a.rows, b.rows);
  ASSERT_EQ(a.values.size(), b.values.size());
  EXPECT_EQ(std::memcmp(a.values.data(), b.values.data(), a.values.size() * sizeof(double)), 0);
}

TEST(TableInPieces, SameTableAsOnePass) {
  struct Case {
    const char* name;
    std::string text;
    HeaderMode header;
  };
  const Case cases[] = {
      {"header", mixed_rows(3000, true), HeaderMode::Detect},
      {"no_header", mixed_rows(3000, false), HeaderMode::Detect},
      {"forced_absent", mixed_rows(500, false), HeaderMode::Absent},
      {"few_rows", mixed_rows(3, true), HeaderMode::Present},
      {"no_final_newline", "a,b\n1,2\n3,4\n5,6", HeaderMode::Detect},
      // Quotes may hide line ends, so these take the one pass; the result must not differ.
      {"quoted", "a,b\n\"1\",2\n3,\"4\"\n", HeaderMode::Detect},
      {"blank_first_line", "\n\na,b\n1,2\n3,4\n", HeaderMode::Detect},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write_file(std::string(c.name) + ".csv", c.text);
    ReadOptions options;
    options.header = c.header;
    const Table one = read(path, 1, options);
    for (int threads : {2, 7, 64}) {
      SCOPED_TRACE(threads);
      expect_same(one, read(path, threads, options));
    }
  }
  // The generated values themselves: row 2999 of the header case.
  const Table t = read(write_file("check.csv", mixed_rows(3000, true)), 7);
  EXPECT_EQ(t.rows, 3000);
  EXPECT_EQ(t.names, (std::vector<std::string>{"alpha", "beta", "gamma"}));
  EXPECT_EQ(t.values[2999], 0.1 * 2999 - 3.0);
  EXPECT_EQ(t.values[3000 + 2999], 2999.0 * 13 - 500);
}

TEST(TableInPieces, ProblemsAnywhereGiveTheOnePassMessage) {
  std::string late_text = mixed_rows(2000, true);
  late_text += "1,abc,3\n";
  late_text += mixed_rows(100, false);
  std::string ragged = mixed_rows(1500, true);
  ragged.insert(ragged.find('\n', ragged.size() / 2) + 1, "1,2\n");
  const std::pair<const char*, std::string> cases[] = {
      {"late_text", late_text},
      {"ragged", ragged},
      {"mixed_header", "a,2\n1,2\n"},
      // The header one cell short makes row 2 the width: a later short row is named against it.
      {"short_after_row_names", "a,b\nx,1,2\ny,3\n"},
      {"late_na", mixed_rows(900, false) + "NA,1,2\n"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    const std::string path = write_file(std::string(name) + ".csv", text);
    const std::string expected = message(path, 1);
    EXPECT_NE(expected, "no error");
    for (int threads : {2, 7}) EXPECT_EQ(message(path, threads), expected);
  }
  EXPECT_NE(message(write_file("short.csv", "a,b\nx,1,2\ny,3\n"), 1)
                .find("row 3 has 2 cells, row 2 has 3"),
            std::string::npos);
  // Row numbers count the header and leave blank lines out: the bad cell follows 2000 rows.
  EXPECT_NE(message(write_file("late_text.csv", late_text), 7).find(": row 2002, column 2"),
            std::string::npos)
      << message(write_file("late_text.csv", late_text), 7);
}

TEST(TableFormats, SeparatorFromTheFirstLines) {
  struct Case {
    const char* name;
    std::string head;
    bool complete;
    char expected;
  };
  const Case cases[] = {
      {"comma", "a,b,c\n1,2,3\n4,5,6\n", true, ','},
      {"semicolon_decimal_commas", "a;b\n1,5;2,25\n3,5;4\n", true, ';'},
      // Every line has as many commas as semicolons: the semicolon file with decimal commas.
      {"semicolon_ambiguous", "1,5;2,5\n3,5;4,5\n", true, ';'},
      {"tab", "a\tb\n1.5\t2\n", true, '\t'},
      {"comma_padded_with_tabs", "a,\tb\n1,\t2\n", true, ','},
      {"quoted_semicolons", "\"a;x\",b\n\"1;2\",3\n", true, ','},
      {"one_column", "a\n1\n2\n", true, ','},
      {"semicolons_in_one_line_only", "a;b,c\n1,2\n", true, ','},
      {"blank_lines_skipped", "\na;b\n\n1;2\n", true, ';'},
      // The last line of a block may be cut anywhere: it does not count.
      {"cut_last_line", "a;b\n1;2\n3;4;5;6", false, ';'},
      {"empty", "", true, ','},
      // A header above row names has one separator fewer than the rows.
      {"header_one_short_tab", "a\tb\n1\t2\t3\n4\t5\t6\n", true, '\t'},
      {"header_one_short_blank", "a b\n1 2 3\n4 5 6\n", true, ' '},
      {"one_column_row_names", "a\nx 1\ny 2\n", true, ' '},
      {"blank_inside_comma_cells", "a b,c\n1,2\n", true, ','},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detect_separator(c.head, c.complete), c.expected);
  }
}

TEST(TableFormats, DecimalMarks) {
  struct Case {
    const char* cell;
    char decimal;
    double value;  // NaN: not a number
  };
  const double no = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"1,5", ',', 1.5}, {"-2,5e3", ',', -2500.0}, {"1.5", ',', no},   {"1,5", '.', no},
      {"1,5", 0, 1.5},   {"1.5", 0, 1.5},          {"1.234,5", 0, no}, {" 7 ", ',', 7.0},
      {",5", ',', 0.5},  {"0,1", ',', 0.1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cell) + " with '" + (c.decimal ? c.decimal : '?') + "'");
    const CellValue cell = parse_cell(c.cell, c.decimal);
    if (std::isnan(c.value)) {
      EXPECT_NE(cell.problem, nullptr);
    } else {
      ASSERT_EQ(cell.problem, nullptr) << cell.problem;
      EXPECT_EQ(cell.value, c.value);
    }
  }
}

TEST(TableFormats, LatinOneTextBecomesUtf8) {
  // Valid UTF-8 is kept; anything else maps byte by byte (Latin-1 is the first 256 code points).
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},  // UTF-8 already
      {"\xE2\x82\xAC and \xF0\x9F\x98\x80", "\xE2\x82\xAC and \xF0\x9F\x98\x80"},
      {"caf\xE9", "caf\xC3\xA9"},                    // Latin-1 e acute
      {"\xB5m", "\xC2\xB5m"},                        // micro sign
      {"\xC0\xAF", "\xC3\x80\xC2\xAF"},              // overlong form: not UTF-8
      {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80"},  // a surrogate: not UTF-8
      {"\xC3", "\xC3\x83"},                          // cut short
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(to_utf8(in), out) << in;

  const std::string path = write_file("latin1.csv",
                                      "Gr\xF6\xDF"
                                      "e,b\n1,2\n3,4\n");
  const Table t = read(path, 1);
  EXPECT_EQ(t.names, (std::vector<std::string>{"Gr\xC3\xB6\xC3\x9F"
                                               "e",
                                               "b"}));
}

// Files as R's write.csv and write.csv2 and pandas' to_csv write them: the empty first header
// cell makes column 1 the rows' names, without any option.
TEST(TableFormats, RowNamesFromPeers) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"write_csv",
       "\"\",\"eruptions\",\"waiting\"\n\"1\",3.6,79\n\"2\",1.8,54\n\"3\",3.333,74\n",
       {"1", "2", "3"}},
      {"write_csv2",
       "\"\";\"eruptions\";\"waiting\"\n\"1\";3,6;79\n\"2\";1,8;54\n\"3\";3,333;74\n",
       {"1", "2", "3"}},
      {"to_csv", ",eruptions,waiting\n0,3.6,79\n1,1.8,54\n2,3.333,74\n", {"0", "1", "2"}},
      // R's write.table: the header one cell short of the rows, tab or blank separated; the
      // unquoted one is also read in pieces.
      {"write_table_tab",
       "\"eruptions\"\t\"waiting\"\n\"1\"\t3.6\t79\n\"2\"\t1.8\t54\n\"3\"\t3.333\t74\n",
       {"1", "2", "3"}},
      {"write_table_space",
       "\"eruptions\" \"waiting\"\n\"1\" 3.6 79\n\"2\" 1.8 54\n\"3\" 3.333 74\n",
       {"1", "2", "3"}},
      {"write_table_unquoted",
       "eruptions waiting\na 3.6 79\nb 1.8 54\nc 3.333 74\n",
       {"a", "b", "c"}},
      {"named_rows",
       ",eruptions,waiting\nMon,3.6,79\nTue,1.8,54\nWed,3.333,74\n",
       {"Mon", "Tue", "Wed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write_file(std::string(c.name) + ".csv", c.text);
    for (int threads : {1, 3}) {
      const Table t = read(path, threads);
      EXPECT_EQ(t.names, (std::vector<std::string>{"eruptions", "waiting"}));
      EXPECT_EQ(t.values, (std::vector<double>{3.6, 1.8, 3.333, 79, 54, 74}));
      EXPECT_EQ(t.ids, c.ids);
      EXPECT_EQ(t.id_name, std::optional<std::string>(""));
    }
    // --header yes takes the row names too, instead of clustering them.
    ReadOptions present;
    present.header = HeaderMode::Present;
    EXPECT_EQ(read(path, 1, present).names.size(), 2u);
  }
}

TEST(TableFormats, IdentifiersAndOmittedRows) {
  // An identifier column in the middle, rows with every kind of missing or non-numeric cell.
  std::string text = "x,name,y\n";
  std::vector<double> x, y;
  std::vector<std::string> names;
  std::vector<std::int64_t> omitted;
  const char* bad[] = {"NA", "", "abc", "NaN", "inf", "1e999"};
  for (int i = 0; i < 400; ++i) {
    const std::string name = "r" + std::to_string(i) + (i % 50 == 3 ? " \"q\"" : "");
    names.push_back(name);
    std::string cell_x = std::to_string(i) + ".25", cell_y = std::to_string(-i);
    if (i % 37 == 5) {
      (i % 2 ? cell_x : cell_y) = bad[(i / 37) % 6];
      omitted.push_back(i);
    } else {
      x.push_back(i + 0.25);
      y.push_back(-i);
    }
    text += cell_x + ",\"" + (i % 50 == 3 ? "r" + std::to_string(i) + " \"\"q\"\"" : name) + "\"," +
            cell_y + "\n";
  }
  const std::string path = write_file("ids.csv", text);
  ReadOptions options;
  options.id = "name";
  options.missing = MissingMode::Omit;
  // Quoted cells take the one pass; an unquoted copy takes the pieces.
  std::string unquoted = text;
  unquoted.erase(std::remove(unquoted.begin(), unquoted.end(), '"'), unquoted.end());
  for (const std::string& file : {path, write_file("ids_unquoted.csv", unquoted)}) {
    for (int threads : {1, 2, 7}) {
      SCOPED_TRACE(file + " with " + std::to_string(threads) + " threads");
      const Table t = read(file, threads, options);
      EXPECT_EQ(t.names, (std::vector<std::string>{"x", "y"}));
      EXPECT_EQ(t.rows, std::int64_t(x.size()));
      std::vector<double> values = x;
      values.insert(values.end(), y.begin(), y.end());
      EXPECT_EQ(t.values, values);
      EXPECT_EQ(t.omitted, omitted);
      EXPECT_EQ(t.data_rows, 400);
      ASSERT_EQ(t.ids.size(), 400u);
      EXPECT_EQ(t.id_name, std::optional<std::string>("name"));
      if (file == path) {
        EXPECT_EQ(t.ids, names);
      }
    }
  }
  // By number too; and without --na omit the first bad cell is the error, naming row and column.
  options.id = "2";
  EXPECT_EQ(read(path, 1, options).ids.size(), 400u);
  options.missing = MissingMode::Error;
  EXPECT_EQ(message(path, 1, options), path + ": row 7, column 1 ('x'): 'NA' is a missing value");

  struct Bad {
    const char* name;
    std::string text;
    std::string id;
    std::vector<std::string> columns;
    std::string expected;
  };
  const Bad cases[] = {
      {"unknown_id", "a,b\n1,2\n", "c", {}, "--id: no column named 'c'"},
      {"id_without_header",
       "1,2\n3,4\n",
       "a",
       {},
       "'a' names a column, but the file has no header"},
      {"id_out_of_range", "a,b\n1,2\n", "3", {}, "--id '3': the file has columns 1 to 2"},
      {"id_besides_row_names", ",a,b\nr,1,2\n", "b", {}, "column 1 holds the row names already"},
      {"id_as_variable", "a,b,c\nr,1,2\n", "a", {"1:2"}, "column 1 holds the identifiers"},
      {"nothing_left", "a,b\nx,NA\ny,\n", "a", {}, "no data rows left once those with missing"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.name);
    ReadOptions bad_options;
    bad_options.id = c.id;
    bad_options.columns = c.columns;
    bad_options.missing = MissingMode::Omit;
    const std::string got =
        message(write_file(std::string(c.name) + ".csv", c.text), 1, bad_options);
    EXPECT_NE(got.find(c.expected), std::string::npos) << got;
  }
}

TEST(TableFormats, VariablesByNameOrPosition) {
  ReadOptions options;
  options.variables = {"waiting", "eruptions"};
  const Table named =
      read(write_file("named.csv", "eruptions,id,waiting\n3.6,a,79\n1.8,b,54\n"), 1, [&] {
        ReadOptions o = options;
        o.id = "id";
        return o;
      }());
  EXPECT_EQ(named.names, options.variables);
  EXPECT_EQ(named.values, (std::vector<double>{79, 54, 3.6, 1.8}));
  const Table unnamed = read(write_file("unnamed.csv", "3.6,79\n1.8,54\n"), 1, options);
  EXPECT_EQ(unnamed.values, (std::vector<double>{3.6, 1.8, 79, 54}));
  EXPECT_NE(
      message(write_file("other.csv", "a,b\n1,2\n"), 1, options).find("no column named 'waiting'"),
      std::string::npos);
  EXPECT_NE(message(write_file("wide.csv", "1,2,3\n"), 1, options).find("3 columns of data"),
            std::string::npos);
  // Generated names point at their columns: a run that left constant columns 1 and 4 out
  // names x2 and x3, and those are taken from a file of four.
  ReadOptions generated;
  generated.variables = {"x3", "x2"};
  const Table four = read(write_file("four.csv", "7,3.6,79,7\n7,1.8,54,7\n"), 1, generated);
  EXPECT_EQ(four.values, (std::vector<double>{79, 54, 3.6, 1.8}));
}

// Each limit stops the read with a message naming where, before the input is held much beyond it.
TEST(TableLimits, CellLineRowAndBinary) {
  const std::string big_cell = "a,b\n1,2\n3," + std::string(kMaxCellBytes + 10, '7') + "\n";
  const std::string long_line = "a,b\n1,2\n" + std::string(kMaxLineBytes + 1, '1') + "\n";
  std::string many = "a\n";
  for (std::size_t j = 0; j <= kMaxRowCells; ++j) many += j ? ",1" : "1";
  std::string binary = "a,b\n1,2\n3,4";
  binary += '\0';
  binary += "\n";
  std::string quoted_cell = "a,b\n1,\"";
  for (int i = 0; i < 40000; ++i) quoted_cell += "many short lines in one quoted cell\n";
  quoted_cell += "\"\n";
  const std::pair<const char*, std::string> cases[][1] = {
      {{"row 3, column 2: a cell longer than 1 MiB", big_cell}},
      {{"line 3 is longer than 64 MiB", long_line}},
      {{"row 2 has more than 1048576 cells", many}},
      {{"line 3 holds a NUL byte: this is not a text file", binary}},
      {{"row 2, column 2: a cell longer than 1 MiB", quoted_cell}},
  };
  for (const auto& [c] : cases) {
    SCOPED_TRACE(c.first);
    const std::string path = write_file("limit.csv", c.second);
    for (int threads : {1, 4}) {
      const std::string got = message(path, threads);
      EXPECT_EQ(got, path + ": " + c.first);
    }
  }
}

}  // namespace
}  // namespace zelvar::cluster
