// The command-line pieces the two programs share (arguments.h).
#include "cluster/arguments.h"

#include <cstdio>

namespace zelvar::cluster {

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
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
    value = std::stoll(text, &used);
  } catch (...) {
    return std::nullopt;
  }
  if (used != text.size()) return std::nullopt;
  return value;
}

std::vector<int> parse_groups(const std::string& text) {
  std::vector<int> groups;
  for (const std::string& part : split(text, ',')) {
    const auto colon = part.find(':');
    const auto first = integer(part.substr(0, colon));
    const auto last = colon == std::string::npos ? first : integer(part.substr(colon + 1));
    if (!first || !last)
      throw UsageError("--groups: '" + part + "' is not a number or a range like 1:9");
    if (*first < 1 || *last < 1)
      throw UsageError("--groups: the number of components must be at least 1 (got '" + part +
                       "')");
    if (*last < *first) throw UsageError("--groups: the range '" + part + "' is empty");
    if (*last > 100000) throw UsageError("--groups: '" + part + "' is too large");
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
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      line += c;
    } else {
      char escape[8];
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

}  // namespace zelvar::cluster
