// The in-process group of ranks (communicator.h).
#include "distributed/communicator.h"

#include <algorithm>

namespace zelvar::distributed {

// A collective publishes each rank's pointer, waits until all are published, copies, and waits
// again before any rank may reuse its buffer.
class InProcessGroup::Member final : public Communicator {
 public:
  Member(InProcessGroup& group, int rank) : group_(group), rank_(rank) {}
  int rank() const override { return rank_; }
  int size() const override { return group_.size(); }
  void all_gather(const double* mine, const std::int64_t* counts, double* all) override {
    group_.slots_[rank_] = mine;
    group_.barrier_.arrive_and_wait();
    std::int64_t at = 0;
    for (int r = 0; r < size(); ++r) {
      std::copy(group_.slots_[r], group_.slots_[r] + counts[r], all + at);
      at += counts[r];
    }
    group_.barrier_.arrive_and_wait();
  }
  void broadcast(double* data, std::int64_t count, int root) override {
    if (rank_ == root) group_.slots_[root] = data;
    group_.barrier_.arrive_and_wait();
    if (rank_ != root) std::copy(group_.slots_[root], group_.slots_[root] + count, data);
    group_.barrier_.arrive_and_wait();
  }

 private:
  InProcessGroup& group_;
  int rank_;
};

InProcessGroup::InProcessGroup(int size) : barrier_(size), slots_(size) {
  for (int r = 0; r < size; ++r) members_.push_back(std::make_unique<Member>(*this, r));
}

InProcessGroup::~InProcessGroup() = default;

Communicator& InProcessGroup::member(int rank) { return *members_[rank]; }

}  // namespace zelvar::distributed
