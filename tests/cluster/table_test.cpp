// The CSV reader parses large files in pieces side by side; the table and every message must be
// those of the one-pass parse, whatever the number of pieces.
#include "cluster/table.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace zelvar::cluster {
namespace {

std::string write_file(const std::string& name, const std::string& text) {
  const std::string path = ::testing::TempDir() + "/" + name;
  std::ofstream(path, std::ios::binary) << text;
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
      {"late_na", mixed_rows(900, false) + "NA,1,2\n"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    const std::string path = write_file(std::string(name) + ".csv", text);
    const std::string expected = message(path, 1);
    EXPECT_NE(expected, "no error");
    for (int threads : {2, 7}) EXPECT_EQ(message(path, threads), expected);
  }
  // Row numbers count the header and leave blank lines out: the bad cell follows 2000 rows.
  EXPECT_NE(message(write_file("late_text.csv", late_text), 7).find(": row 2002, column 2"),
            std::string::npos)
      << message(write_file("late_text.csv", late_text), 7);
}

}  // namespace
}  // namespace zelvar::cluster
