// Internal to the run layer: a fixed set of tasks with prerequisites, run on a pool of threads.
#ifndef ZELVAR_RUN_TASK_GRAPH_H
#define ZELVAR_RUN_TASK_GRAPH_H

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <queue>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace zelvar::run::detail {

/// Tasks are added with a rank and then given prerequisites; run() starts each task once all
/// its prerequisites have finished, and among the tasks that are ready the smallest rank (then
/// the earliest added) goes first. The graph must be acyclic. Ranks only order the work: a
/// task's result must depend on its prerequisites' results alone, never on timing, so that any
/// number of threads computes the same. After a task throws, no new task starts; run() waits
/// for the running ones and rethrows the first exception.
class TaskGraph {
 public:
  using Id = std::size_t;

  Id add(int rank, std::function<void()> work) {
    tasks_.push_back(Task{rank, std::move(work), {}, 0});
    return tasks_.size() - 1;
  }

  /// Changes a task's rank; only from the work of one of its prerequisites (the rank is read
  /// when the task becomes ready, once all of them have finished).
  void set_rank(Id task, int rank) { tasks_[task].rank = rank; }

  /// `task` starts only after `prerequisite` has finished.
  void depends(Id task, Id prerequisite) {
    tasks_[prerequisite].dependents.push_back(task);
    ++tasks_[task].waiting;
  }

  /// Runs every task on `threads` threads (the calling thread alone when threads <= 1, and
  /// fewer when the system cannot start that many).
  void run(std::ptrdiff_t threads) {
    std::priority_queue<Ready, std::vector<Ready>, std::greater<>> ready;
    for (Id t = 0; t < tasks_.size(); ++t)
      if (tasks_[t].waiting == 0) ready.push({tasks_[t].rank, t});
    if (ready.empty() && !tasks_.empty()) throw std::logic_error("task graph has a cycle");
    std::size_t remaining = tasks_.size(), running = 0;
    std::exception_ptr failure;
    std::mutex lock;
    std::condition_variable changed;
    auto worker = [&] {
      std::unique_lock<std::mutex> guard(lock);
      for (;;) {
        changed.wait(guard, [&] { return !ready.empty() || remaining == 0 || failure; });
        if (remaining == 0 || failure) return;
        const Id t = ready.top().second;
        ready.pop();
        ++running;
        guard.unlock();
        std::exception_ptr thrown;
        try {
          tasks_[t].work();
        } catch (...) {
          thrown = std::current_exception();
        }
        guard.lock();
        --running;
        --remaining;
        if (thrown && !failure) failure = thrown;
        for (Id d : tasks_[t].dependents)
          if (--tasks_[d].waiting == 0) ready.push({tasks_[d].rank, d});
        changed.notify_all();
        // A cycle or a failure leaves nothing to start: the last running task ends the wait.
        if (ready.empty() && running == 0 && remaining > 0 && !failure) {
          failure = std::make_exception_ptr(std::logic_error("task graph has a cycle"));
          changed.notify_all();
        }
      }
    };
    if (threads <= 1) {
      worker();
    } else {
      std::vector<std::jthread> pool;
      const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(threads),
                                                      std::max<std::size_t>(1, tasks_.size()));
      pool.reserve(count);
      // A thread that cannot start (std::system_error: no memory for its stack, a process
      // limit) is no failure: the graph finishes on those that did, or on the calling thread
      // when none did. The results are the same for any number. (The calling thread only waits
      // otherwise: its stack grows on demand, which under an address-space limit the workers'
      // stacks and heaps may already have used up, while theirs are mapped whole at the start.)
      for (std::size_t i = 0; i < count; ++i) {
        try {
          pool.emplace_back(worker);
        } catch (const std::system_error&) {
          break;
        }
      }
      if (pool.empty()) worker();
    }
    if (failure) {
      // With a failure, the running tasks have finished once every thread has left its loop.
      std::rethrow_exception(failure);
    }
  }

 private:
  struct Task {
    int rank;
    std::function<void()> work;
    std::vector<Id> dependents;
    int waiting;
  };
  using Ready = std::pair<int, Id>;
  std::vector<Task> tasks_;
};

}  // namespace zelvar::run::detail

#endif  // ZELVAR_RUN_TASK_GRAPH_H
