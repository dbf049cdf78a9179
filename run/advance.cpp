// The advance finishing of fits: see advance.h for the states and limits.
#include "run/advance.h"

#include <chrono>
#include <utility>

namespace zelvar::run::detail {

// One lock guards the slots' states and the byte count, while the finish itself runs outside it,
// so long fits do not hold each other up. run_ahead claims an Idle slot, and take and drop close
// it to later claims. Threads waiting in take are woken through done_.
void AdvanceFinishing::release(Slot& slot) { bytes_held_ -= slot.bytes; }

void AdvanceFinishing::run_ahead(std::size_t t, bool wanted, std::size_t bytes,
                                 const Finish& finish) {
  Slot& slot = slots_[t];
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (slot.state != State::Idle) return;
    // Test and reservation share one hold of the lock, so two threads cannot both claim the same
    // room. With 200 MiB held, 56 MiB more just fits and 57 MiB is dropped.
    if (!wanted || bytes_held_ + bytes > kBytes) {
      slot.state = State::Dropped;
      return;
    }
    slot.state = State::Running;
    slot.bytes = bytes;
    bytes_held_ += bytes;
  }
  const auto begin = std::chrono::steady_clock::now();
  // Locals keep a half-finished result out of the slot; an unwanted one is freed with them on
  // return.
  Estimate estimate;
  std::vector<double> z;
  MeOutcome outcome;
  try {
    outcome = finish(estimate, z);
  } catch (...) {
    // A fit stopped by the run's token (or out of memory): the slot holds nothing, and a take()
    // waiting for it finishes the fit itself, which stops the same way.
    std::lock_guard<std::mutex> guard(lock_);
    slot.state = State::Dropped;
    release(slot);
    done_.notify_all();
    throw;
  }
  std::lock_guard<std::mutex> guard(lock_);
  slot.state = State::Done;
  if (slot.unwanted) {
    release(slot);
  } else {
    slot.estimate = std::move(estimate);
    slot.z = std::move(z);
    slot.outcome = outcome;
    slot.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  }
  done_.notify_all();
}

double AdvanceFinishing::take(std::size_t t, Estimate& estimate, std::vector<double>& z,
                              MeOutcome& outcome, const Finish& finish) {
  Slot& slot = slots_[t];
  {
    std::unique_lock<std::mutex> guard(lock_);
    // Closing an Idle slot makes a later run_ahead return at once instead of repeating the finish.
    if (slot.state == State::Idle) slot.state = State::Dropped;
    done_.wait(guard, [&] { return slot.state != State::Running; });
    if (slot.state == State::Done) {
      slot.state = State::Taken;
      release(slot);
      estimate = std::move(slot.estimate);
      z = std::move(slot.z);
      outcome = slot.outcome;
      return slot.seconds;
    }
  }
  outcome = finish(estimate, z);
  return 0.0;
}

bool AdvanceFinishing::drop(std::size_t t) {
  Slot& slot = slots_[t];
  std::lock_guard<std::mutex> guard(lock_);
  switch (slot.state) {
    case State::Idle:
      slot.state = State::Dropped;
      break;
    case State::Running:
      // The running thread still owns the result, so only a flag is left for it to read under the
      // lock.
      slot.unwanted = true;
      return true;
    case State::Done:
      slot.state = State::Dropped;
      release(slot);
      slot.estimate = Estimate{};
      // Swapping with an empty vector gives the memory back, which clear() need not do.
      std::vector<double>().swap(slot.z);
      break;
    case State::Taken:
    case State::Dropped:
      break;
  }
  return false;
}

}  // namespace zelvar::run::detail
