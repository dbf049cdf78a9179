// Entry points are reentrant on disjoint arrays: eight threads call every catalogued entry
// point at once, each on its own copy of the arguments, and every result must equal the bits
// of a serial call. hcvvv_ and vvvtij_ share the block vvvzel_ and are documented as not
// concurrent, so they run only serially. Built under ThreadSanitizer in CI
// (ZELVAR_SANITIZE_THREAD), where a data race inside the library is reported as well.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "catalogue.h"
#include "valid_source.h"

namespace reliability {
namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 3;

TEST(Concurrency, ThreadsOnDisjointArraysMatchSerialCalls) {
  const Shape shapes[] = {{30, 3, 2}, {25, 4, 3, 0.01, 1}, {12, 1, 2}};
  struct Job {
    const Frame input;
    Frame expected;
  };
  std::vector<Job> jobs;
  for (const EntryPoint& entry : catalogue()) {
    if (entry.shares_state()) continue;
    for (const Shape& shape : shapes) {
      Frame input = valid_frame(entry, shape);
      Frame expected(input);
      expected.call();
      jobs.push_back({input, expected});
    }
  }
  ASSERT_GT(jobs.size(), 150u);

  // Every thread walks all jobs, starting at a different one, so different entry points and
  // the same entry point run side by side.
  std::atomic<int> mismatches{0};
  std::vector<std::string> first_mismatch(kThreads);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int round = 0; round < kRounds; ++round)
        for (std::size_t k = 0; k < jobs.size(); ++k) {
          const Job& job = jobs[(k + std::size_t(t) * 7) % jobs.size()];
          Frame frame(job.input);
          frame.call();
          if (!frame.same_bytes(job.expected)) {
            ++mismatches;
            if (first_mismatch[std::size_t(t)].empty())
              first_mismatch[std::size_t(t)] = job.input.describe();
          }
        }
    });
  go = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
  for (const std::string& call : first_mismatch)
    if (!call.empty()) ADD_FAILURE() << "differs from the serial call: " << call;
}

TEST(Concurrency, SharedBlockEntryPointsRunSerially) {
  // hcvvv_ fills vvvzel_ and vvvtij_ reads it: called in turn they give the serial bits again.
  for (const char* name : {"hcvvv_", "vvvtij_"}) {
    const EntryPoint* entry = find_entry(name);
    ASSERT_NE(entry, nullptr);
    const Frame input = valid_frame(*entry, {30, 3, 2});
    Frame first(input), second(input);
    first.call();
    second.call();
    EXPECT_TRUE(first.same_bytes(second)) << name;
  }
}

}  // namespace
}  // namespace reliability
