// Jobs at once: the only concurrency inside the core.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "src/common/bytes.hpp"

namespace tolvarine {

// Runs `first` on a new thread and `second` on the calling one, and returns
// when both are done. When no thread can be started, both run here, one
// after the other. Neither job may throw.
template <typename First, typename Second>
void run_pair(First&& first, Second&& second) {
  std::optional<std::thread> worker;
  try {
    worker.emplace(std::ref(first));
  } catch (...) {
    first();
  }
  second();
  if (worker) worker->join();
}

// Runs job(i, worker) for every i below `count` on up to `threads` threads
// (the calling one included, worker 0; the others 1, 2, ...), each taking
// the next index as it finishes one, so that a worker can keep scratch
// memory from one job to the next (and keeps the large buffers its jobs
// free for the next one: KeptBuffers). Threads that cannot be started
// leave their share to the others. No job may throw.
template <typename Job>
void run_each_worker(std::size_t count, unsigned threads, Job&& job) {
  std::atomic<std::size_t> next{0};
  auto work = [&](std::size_t worker) {
    KeptBuffers keep;
    for (std::size_t i; (i = next.fetch_add(1)) < count;) job(i, worker);
  };
  std::vector<std::thread> workers;
  const std::size_t extra = std::min<std::size_t>(threads > 0 ? threads - 1 : 0, count > 0 ? count - 1 : 0);
  try {
    workers.reserve(extra);
    for (std::size_t t = 0; t < extra; ++t) workers.emplace_back(work, t + 1);
  } catch (...) {
  }
  work(0);
  for (std::thread& w : workers) w.join();
}

// Runs job(i) for every i below `count`, as run_each_worker.
template <typename Job>
void run_each(std::size_t count, unsigned threads, Job&& job) {
  run_each_worker(count, threads, [&](std::size_t i, std::size_t) { job(i); });
}

}  // namespace tolvarine
