// The communicator over MPI (mpi_communicator.h).
#include "distributed/mpi_communicator.h"

#include <mpi.h>

#include <climits>
#include <stdexcept>
#include <vector>

namespace zelvar::distributed {

MpiCommunicator::MpiCommunicator(int* argc, char*** argv) {
  MPI_Init(argc, argv);
  // Rank and size are stored once here, so rank() and size() need no MPI call later.
  MPI_Comm_rank(MPI_COMM_WORLD, &rank_);
  MPI_Comm_size(MPI_COMM_WORLD, &size_);
}

MpiCommunicator::~MpiCommunicator() { MPI_Finalize(); }

void MpiCommunicator::all_gather(const double* mine, const std::int64_t* counts, double* all) {
  // MPI counts are int: a contribution beyond INT_MAX doubles (16 GiB) is refused, not cut.
  std::vector<int> sizes(size_), offsets(size_);
  // The offset is summed in 64 bits and checked before it is narrowed to int. Counts 3, 0, 2 give
  // offsets 0, 3, 3, so the contributions lie in rank order without gaps.
  std::int64_t at = 0;
  for (int r = 0; r < size_; ++r) {
    if (counts[r] > INT_MAX || at > INT_MAX) throw std::length_error("gather beyond 2^31 doubles");
    sizes[r] = int(counts[r]);
    offsets[r] = int(at);
    at += counts[r];
  }
  MPI_Allgatherv(mine, sizes[rank_], MPI_DOUBLE, all, sizes.data(), offsets.data(), MPI_DOUBLE,
                 MPI_COMM_WORLD);
}

void MpiCommunicator::broadcast(double* data, std::int64_t count, int root) {
  // Each piece is its own collective, so every rank must pass the same count; a count of 0 makes
  // no MPI call.
  while (count > 0) {
    const int piece = count > INT_MAX ? INT_MAX : int(count);
    MPI_Bcast(data, piece, MPI_DOUBLE, root, MPI_COMM_WORLD);
    data += piece;
    count -= piece;
  }
}

void MpiCommunicator::abort(int status) {
  MPI_Abort(MPI_COMM_WORLD, status);
  // Returning from a [[noreturn]] function is undefined behaviour, hence the throw.
  throw std::runtime_error("MPI_Abort returned");
}

}  // namespace zelvar::distributed
