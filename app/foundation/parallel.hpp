// Work spread over a few threads of the calling one's own, for scans over many files.
#pragma once

#include <cstddef>
#include <functional>

namespace mossdeck {

//! The machine's cores, at least 1.
unsigned hardware_threads();

//! Runs `fn(i, worker)` for every i in [0, n) on at most `threads` threads, the calling
//! one among them (worker 0); returns when all are done. Items are handed out one at a
//! time, so uneven items balance. A thread that cannot be started leaves its share to
//! the running ones. An exception thrown by `fn` stops the others after their current
//! item and is raised again on the calling thread once every worker has stopped.
void parallel_for(std::size_t n, unsigned threads, const std::function<void(std::size_t, unsigned)>& fn);
//! The same without the worker's number.
void parallel_for(std::size_t n, unsigned threads, const std::function<void(std::size_t)>& fn);

}  // namespace mossdeck
