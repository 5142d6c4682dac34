/*
 * Runs a loop on several threads that draw their indices from one shared atomic counter. The
 * calling thread works beside the pool, then joins it before any captured exception is raised
 * again.
 */
#include "foundation/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace mossdeck {

// hardware_concurrency may return 0 when the count is unknown.
unsigned hardware_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

void parallel_for(std::size_t n, unsigned threads, const std::function<void(std::size_t, unsigned)>& fn) {
  if (n == 0) return;
  // With n = 3 and threads = 8 this gives 3 workers, so two new threads; threads = 0 counts as 1.
  const auto workers = static_cast<unsigned>(std::min<std::size_t>(std::max(1u, threads), n));
  if (workers == 1) {
    for (std::size_t i = 0; i < n; ++i) fn(i, 0);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::exception_ptr failure;
  auto work = [&](unsigned w) {
    try {
      // Relaxed order is enough: the counter only has to give out distinct indices, and join()
      // makes the workers' writes visible to the caller.
      for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) fn(i, w);
    } catch (...) {
      // Exceptions never cross a thread: the first one is raised again on the caller's.
      std::lock_guard<std::mutex> hold(mu);
      if (!failure) failure = std::current_exception();
      // With the counter at n, the next draw of every worker ends its loop.
      next.store(n);
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(workers - 1);
  for (unsigned w = 1; w < workers; ++w) {
    try {
      pool.emplace_back(work, w);
    } catch (const std::system_error&) {
      break;  // no more threads to be had: the ones running share the work
    }
  }
  work(0);
  for (auto& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
}

void parallel_for(std::size_t n, unsigned threads, const std::function<void(std::size_t)>& fn) {
  parallel_for(n, threads, [&fn](std::size_t i, unsigned) { fn(i); });
}

}  // namespace mossdeck
