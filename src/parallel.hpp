// Two jobs at once: the only concurrency inside the core.
#pragma once

#include <optional>
#include <thread>
#include <utility>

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

}  // namespace tolvarine
