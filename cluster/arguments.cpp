// The command-line pieces the two programs share (arguments.h).
#include "cluster/arguments.h"

#include <cmath>
#include <cstdio>

#include "cluster/table.h"

namespace zelvar::cluster {

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  // Closed at each separator and once more after the loop, so n separators give n + 1 pieces: "a,"
  // gives "a" and an empty piece.
  std::string part;
  for (char c : text) {
    if (c == separator) {
      parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  parts.push_back(part);
  return parts;
}

std::optional<long long> integer(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::size_t used = 0;
  long long value = 0;
  try {
    // stoll throws when the text does not begin with a number and when the value overflows long
    // long; the catch turns both into an empty result.
    value = std::stoll(text, &used);
  } catch (...) {
    return std::nullopt;
  }
  // stoll stops at the first character it cannot use: "12x" gives 12 with used = 2, and the size 3
  // shows the rest.
  if (used != text.size()) return std::nullopt;
  return value;
}

std::vector<int> parse_groups(const std::string& text) {
  std::vector<int> groups;
  for (const std::string& part : split(text, ',')) {
    const auto colon = part.find(':');
    // Without a colon, substr(0, npos) is the whole piece, so "3" gives first = last = 3. In
    // "1:2:3" the right side is "2:3", which integer() refuses, as it does the empty piece in
    // "1,,3".
    const auto first = integer(part.substr(0, colon));
    const auto last = colon == std::string::npos ? first : integer(part.substr(colon + 1));
    if (!first || !last)
      throw UsageError("--groups: '" + part + "' is not a number or a range like 1:9");
    if (*first < 1 || *last < 1)
      throw UsageError("--groups: the number of components must be at least 1 (got '" + part +
                       "')");
    if (*last < *first) throw UsageError("--groups: the range '" + part + "' is empty");
    // Checked before the loop: it bounds the length of a range and keeps the cast to int exact.
    if (*last > 100000) throw UsageError("--groups: '" + part + "' is too large");
    // "2:4,7" becomes 2, 3, 4, 7; a count named twice is pushed twice.
    for (long long G = *first; G <= *last; ++G) groups.push_back(static_cast<int>(G));
  }
  return groups;
}

std::vector<run::Model> parse_models(const std::string& text) {
  std::vector<run::Model> models;
  for (const std::string& part : split(text, ',')) {
    const auto model = zelvar::run::model_from_name(part);
    if (!model)
      throw UsageError("--models: unknown model '" + part +
                       "' (known: E V EII VII EEI VEI EVI VVI EEE EEV VEV VVV)");
    models.push_back(*model);
  }
  return models;
}

void error_line(const char* program, const std::string& message) {
  std::string line;
  for (char c : message) {
    // Through unsigned char, bytes from 0x80 up, as in UTF-8 text, compare as large values and
    // pass unchanged; a signed char would make them negative.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      line += c;
    } else {
      char escape[8];
      // The newline and tab formats hold no conversion, so the byte argument is ignored there;
      // byte 0x1b becomes the four characters \x1b, which fit the buffer.
      std::snprintf(escape, sizeof escape,
                    c == '\n'   ? "\\n"
                    : c == '\t' ? "\\t"
                                : "\\x%02x",
                    static_cast<unsigned>(byte));
      line += escape;
    }
  }
  std::fprintf(stderr, "%s: error: %s\n", program, line.c_str());
}

char parse_separator(const std::string& text) {
  if (text == "auto") return 0;
  if (text == "tab" || text == "\\t" || text == "\t") return '\t';
  if (text == "space") return ' ';
  if (text == "semicolon") return ';';
  if (text == "comma") return ',';
  // Empty text has size 0 and is refused here, so text[0] below exists.
  if (text.size() != 1 || text == "\"" || text == "\n" || text == "\r")
    throw UsageError("--sep: give one character, auto, comma, semicolon, tab or space (got '" +
                     text + "')");
  return text[0];
}

char parse_decimal(const std::string& text) {
  if (text == "auto") return 0;
  if (text == "." || text == "point") return '.';
  if (text == "," || text == "comma") return ',';
  throw UsageError("--decimal: give auto, '.' or ',' (got '" + text + "')");
}

run::PriorOptions prior_options(std::optional<double> shrinkage,
                                std::optional<double> degrees_of_freedom,
                                const std::string& scale_path, char separator, run::Index p) {
  run::PriorOptions prior;
  if (shrinkage) {
    if (!(std::isfinite(*shrinkage) && *shrinkage > 0.0))
      throw UsageError("--prior-shrinkage: give a positive number");
    prior.shrinkage = *shrinkage;
  }
  if (degrees_of_freedom) {
    // Beyond a million the prior outweighs any data set this program reads, and the counts
    // it adds (n_k + nu + p + 2) lose the data's own to rounding.
    if (!(std::isfinite(*degrees_of_freedom) && *degrees_of_freedom > -1.0 &&
          *degrees_of_freedom <= 1e6))
      throw UsageError("--prior-dof: give a number above -1 and at most 1e6");
    prior.degrees_of_freedom = *degrees_of_freedom;
  }
  // No path and "auto" both leave prior.scale as it was constructed.
  if (!scale_path.empty() && scale_path != "auto") {
    ReadOptions read;
    read.separator = separator;
    read.header = HeaderMode::Absent;
    Table scale;
    try {
      scale = read_table(scale_path, read);
    } catch (const InputError& e) {
      // The prefix tells the user that the scale file, not the data file, was at fault.
      throw InputError(std::string("--prior-scale: ") + e.what());
    }
    // p is the column count of the data, so the caller must have read those first.
    if (scale.rows != p || static_cast<run::Index>(scale.names.size()) != p)
      throw UsageError("--prior-scale: " + scale_path + " holds a " + std::to_string(scale.rows) +
                       " by " + std::to_string(scale.names.size()) + " matrix; the data have " +
                       std::to_string(p) + " variables");
    prior.scale = scale.values;
  }
  return prior;
}

}  // namespace zelvar::cluster
