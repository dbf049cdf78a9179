// The command-line pieces that zelvar02-cluster and zelvar02-cluster-mpi share: the error of a
// bad option, the one-line error message, and the parsers of the component counts and models.
#ifndef ZELVAR_CLUSTER_ARGUMENTS_H
#define ZELVAR_CLUSTER_ARGUMENTS_H

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "run/run.h"

namespace zelvar::cluster {

/// A bad option or option value (exit status 2); what() is one line.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The pieces of `text` between separators: "a,,b" gives "a", "", "b"; "" gives one empty piece.
std::vector<std::string> split(const std::string& text, char separator);

/// A whole integer token, or nothing.
std::optional<long long> integer(const std::string& text);

/// Component counts as "1:9", "3", "1,2,5" or "2:4,7", in the order given.
std::vector<int> parse_groups(const std::string& text);

/// Model names, comma-separated, in any letter case.
std::vector<run::Model> parse_models(const std::string& text);

/// The field separator: a name (auto, comma, semicolon, tab, space) or one character other
/// than a quote or a line end; 0 for auto (detected from the first lines).
char parse_separator(const std::string& text);

/// The decimal mark: '.' or ','; 0 for auto (the point, and the comma too when the separator
/// is not a comma).
char parse_decimal(const std::string& text);

inline constexpr const char* kSepHelp =
    "field separator: auto (comma, semicolon, tab or space, from the first lines), comma, "
    "semicolon, tab, space or one character";
inline constexpr const char* kDecimalHelp =
    "decimal mark: auto ('.', and ',' too when the separator is not a comma), '.' or ','";

/// "<program>: error: <message>" on standard error, always one line: a control character that
/// reached the message (from a path, or an option's text) is written as a visible escape,
/// never passed to the terminal.
void error_line(const char* program, const std::string& message);

/// The prior of --prior and its options, checked: a positive shrinkage, degrees of freedom
/// above -1 and at most 1e6, and a scale file (other than "auto") of p rows of p numbers with
/// this separator. A bad value is a UsageError; a scale file that cannot be read is an
/// InputError (table.h) whose message starts "--prior-scale: ".
run::PriorOptions prior_options(std::optional<double> shrinkage,
                                std::optional<double> degrees_of_freedom,
                                const std::string& scale_path, char separator, run::Index p);

}  // namespace zelvar::cluster

#endif  // ZELVAR_CLUSTER_ARGUMENTS_H
