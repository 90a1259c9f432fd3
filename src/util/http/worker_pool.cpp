/*
 * Starts queued tasks in order on a fixed set of threads, which share one mutex-guarded queue and
 * sleep on a condition variable until a task or the stop arrives.
 */
#include "util/http/worker_pool.h"

namespace corvane::http {

WorkerPool::WorkerPool(size_t n) {
  for (size_t i = 0; i < n; ++i) threads_.emplace_back([this] { Run(); });
}

void WorkerPool::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    queue_.push_back(std::move(fn));
  }
  cv_.notify_one();
}

void WorkerPool::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    queue_.clear();
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

void WorkerPool::Run() {
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs with the lock released, so other workers can take tasks meanwhile and the task itself
    // may call Post.
    fn();
  }
}

}  // namespace corvane::http
