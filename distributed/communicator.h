// The collectives a distributed fit needs, behind one interface: an in-process group of ranks
// (threads, for the tests and for one process) and MPI (mpi_communicator.h, built with
// -DZELVAR_MPI=ON).
//
// Every operation is collective: all ranks of the group call it, in the same order, with
// consistent sizes. Each is a pure data movement (no arithmetic happens inside a collective), so
// results cannot depend on the transport or on how the library implementing it reduces.
#ifndef ZELVAR_DISTRIBUTED_COMMUNICATOR_H
#define ZELVAR_DISTRIBUTED_COMMUNICATOR_H

#include <barrier>
#include <cstdint>
#include <memory>
#include <vector>

namespace zelvar::distributed {

class Communicator {
 public:
  virtual ~Communicator() = default;
  virtual int rank() const = 0;
  virtual int size() const = 0;
  /// Rank r contributes counts[r] doubles from `mine`; every rank receives all contributions in
  /// rank order in `all` (sum of counts doubles).
  virtual void all_gather(const double* mine, const std::int64_t* counts, double* all) = 0;
  /// `count` doubles from rank `root` into every rank's `data`.
  virtual void broadcast(double* data, std::int64_t count, int root) = 0;
};

/// A group of `size` ranks in one process, each rank driven by its own thread; rank r's
/// communicator is member(r). Used by the tests (any number of ranks in one process) and by a
/// one-process run (size 1, where every collective is a copy).
class InProcessGroup {
 public:
  explicit InProcessGroup(int size);
  ~InProcessGroup();
  Communicator& member(int rank);
  int size() const { return int(members_.size()); }

 private:
  class Member;
  friend class Member;
  std::barrier<> barrier_;
  std::vector<const double*> slots_;
  std::vector<std::unique_ptr<Member>> members_;
};

}  // namespace zelvar::distributed

#endif  // ZELVAR_DISTRIBUTED_COMMUNICATOR_H
