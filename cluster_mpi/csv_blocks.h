// Reading a CSV file in parallel: every rank scans its own byte range for line starts, the
// ranks exchange where every block of rows begins, and each rank parses only the lines of its
// own blocks. No rank ever holds another rank's rows.
#ifndef ZELVAR_CLUSTER_MPI_CSV_BLOCKS_H
#define ZELVAR_CLUSTER_MPI_CSV_BLOCKS_H

#include <stdexcept>
#include <string>
#include <vector>

#include "distributed/communicator.h"
#include "distributed/me_fit.h"

namespace zelvar::cluster_mpi {

/// A bad file: what() is one line naming the file (and row and column where they apply).
/// `shared`: every rank raised the same error (print it once); otherwise only the rank whose
/// rows hold the fault has a message, the others an empty one.
class InputError : public std::runtime_error {
 public:
  explicit InputError(const std::string& what, bool shared = true)
      : std::runtime_error(what), shared(shared) {}
  bool shared;
};

/// The text's format: separator 0 is detected from the first lines as zelvar02-cluster does
/// (every rank reads the same first bytes, so every rank settles on the same one); decimal '.'
/// or ',', or 0 for the point, and the comma too when the separator is not a comma.
struct Format {
  char separator = 0;
  char decimal = 0;
};

struct Table {
  std::vector<std::string> names;  // from the header line
  distributed::Shard shard;        // this rank's blocks of the data rows
};

/// The file's header line names the columns; every further non-blank line is a data row of
/// numbers. Rows are cut at line ends, so a quoted cell holding a line break is an error.
/// Collective. Throws InputError on every rank: for a problem every rank sees (missing file, no
/// rows) with the same message, for a bad row with the message on the rank that read it (after a
/// collective that tells every rank to stop).
Table read_csv_blocks(distributed::Communicator& communicator, const std::string& path,
                      Format format, std::int64_t block_rows);

}  // namespace zelvar::cluster_mpi

#endif  // ZELVAR_CLUSTER_MPI_CSV_BLOCKS_H
