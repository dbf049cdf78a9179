// The run layer's task graph: prerequisites finish before their dependents start, ranks order
// the ready tasks, and a failure stops the graph and reaches the caller.
#include "run/task_graph.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

namespace zelvar::run::detail {
namespace {

TEST(TaskGraph, OneThreadRunsReadyTasksBySmallestRankThenFirstAdded) {
  TaskGraph graph;
  std::vector<int> order;
  const auto late = graph.add(5, [&] { order.push_back(0); });
  const auto first = graph.add(1, [&] { order.push_back(1); });
  graph.add(3, [&] { order.push_back(2); });
  graph.add(3, [&] { order.push_back(3); });
  // Rank 0, but it waits for the rank-5 task: it runs right after it.
  const auto after = graph.add(0, [&] { order.push_back(4); });
  graph.depends(after, late);
  graph.depends(late, first);
  graph.run(1);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 0, 4}));
}

TEST(TaskGraph, EveryTaskSeesItsPrerequisitesDoneOnManyThreads) {
  // A lattice: task (l, i) needs every task of layer l - 1; each writes what it saw.
  constexpr int kLayers = 6, kWidth = 20;
  std::vector<std::atomic<int>> finished(kLayers);
  std::vector<int> seen(kLayers * kWidth, -1);
  TaskGraph graph;
  std::vector<TaskGraph::Id> previous;
  for (int l = 0; l < kLayers; ++l) {
    std::vector<TaskGraph::Id> layer;
    for (int i = 0; i < kWidth; ++i) {
      const auto id = graph.add(kWidth - i, [&, l, i] {
        seen[l * kWidth + i] = l == 0 ? kWidth : finished[l - 1].load();
        ++finished[l];
      });
      for (auto p : previous) graph.depends(id, p);
      layer.push_back(id);
    }
    previous = layer;
  }
  graph.run(8);
  for (int v : seen) EXPECT_EQ(v, kWidth);
}

TEST(TaskGraph, AFailureStopsNewTasksAndIsRethrown) {
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    TaskGraph graph;
    std::atomic<int> ran{0};
    const auto bad = graph.add(0, [] { throw std::runtime_error("broken"); });
    for (int i = 0; i < 10; ++i) graph.depends(graph.add(1, [&] { ++ran; }), bad);
    EXPECT_THROW(graph.run(threads), std::runtime_error);
    EXPECT_EQ(ran.load(), 0);
  }
}

TEST(TaskGraph, ACycleIsAnErrorNotAHang) {
  TaskGraph graph;
  const auto a = graph.add(0, [] {}), b = graph.add(0, [] {});
  graph.depends(a, b);
  graph.depends(b, a);
  EXPECT_THROW(graph.run(2), std::logic_error);
  TaskGraph partial;
  const auto free = partial.add(0, [] {});
  const auto c = partial.add(0, [] {}), d = partial.add(0, [] {});
  partial.depends(c, free);
  partial.depends(c, d);
  partial.depends(d, c);
  EXPECT_THROW(partial.run(3), std::logic_error);
}

TEST(TaskGraph, AnEmptyGraphRuns) {
  TaskGraph graph;
  EXPECT_NO_THROW(graph.run(4));
}

}  // namespace
}  // namespace zelvar::run::detail
