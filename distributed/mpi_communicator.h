// The communicator over MPI (built with -DZELVAR_MPI=ON): MPI_COMM_WORLD's ranks.
#ifndef ZELVAR_DISTRIBUTED_MPI_COMMUNICATOR_H
#define ZELVAR_DISTRIBUTED_MPI_COMMUNICATOR_H

#include "distributed/communicator.h"

namespace zelvar::distributed {

/// MPI_Init on construction, MPI_Finalize on destruction; one per process.
class MpiCommunicator final : public Communicator {
 public:
  MpiCommunicator(int* argc, char*** argv);
  ~MpiCommunicator() override;
  MpiCommunicator(const MpiCommunicator&) = delete;
  MpiCommunicator& operator=(const MpiCommunicator&) = delete;
  int rank() const override { return rank_; }
  int size() const override { return size_; }
  void all_gather(const double* mine, const std::int64_t* counts, double* all) override;
  void broadcast(double* data, std::int64_t count, int root) override;
  /// Ends every rank with this status (a rank that failed alone must not leave others waiting).
  [[noreturn]] void abort(int status);

 private:
  int rank_ = 0;
  int size_ = 1;
};

}  // namespace zelvar::distributed

#endif  // ZELVAR_DISTRIBUTED_MPI_COMMUNICATOR_H
