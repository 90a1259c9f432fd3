#pragma once

// The threads that run the handlers' blocking work, off the I/O threads.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane::http {

class WorkerPool {
 public:
  explicit WorkerPool(size_t n);
  ~WorkerPool() { Stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `fn`; dropped once the pool stops.
  void Post(std::function<void()> fn);
  // Lets running tasks finish; queued ones are dropped.
  void Stop();

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace corvane::http
