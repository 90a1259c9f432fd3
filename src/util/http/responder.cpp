/*
 * Passes at most one reply to the sender and runs the end-of-exchange hooks once. Send and Abandon
 * settle under mu_ which of them ends the exchange. The sender, the hooks and the expirer are
 * called with mu_ unlocked, so they may call back into the Responder.
 */
#include "util/http/responder.h"

namespace corvane::http {

Responder::Responder(SendFn send) : send_(std::move(send)) {}
Responder::~Responder() = default;

void Responder::Finish(std::unique_lock<std::mutex>& lock) {
  done_ = true;
  auto hooks = std::move(on_done_);
  on_done_.clear();
  expire_ = nullptr;
  lock.unlock();
  for (auto& fn : hooks) fn();
}

void Responder::Send(Response res) {
  std::unique_lock lock(mu_);
  if (done_) return;
  SendFn send = std::move(send_);
  send_ = nullptr;
  // Set before unlocking, so that a second Send during the callback returns without replying.
  done_ = true;
  lock.unlock();
  if (send) send(std::move(res));
  lock.lock();
  Finish(lock);
}

void Responder::Abandon() {
  std::unique_lock lock(mu_);
  // While Send is in its callback, done_ is set but hooks may remain: they run here, and Send's
  // own Finish then finds none.
  if (done_ && on_done_.empty()) return;
  send_ = nullptr;
  Finish(lock);
}

void Responder::OnDone(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  if (!done_) {
    on_done_.push_back(std::move(fn));
    return;
  }
  lock.unlock();
  fn();
}

bool Responder::Done() const {
  std::lock_guard lock(mu_);
  return done_;
}

void Responder::SetExpirer(ExpireFn fn) {
  std::lock_guard lock(mu_);
  expire_ = std::move(fn);
}

void Responder::Expire(std::chrono::milliseconds after, Response fallback) {
  std::unique_lock lock(mu_);
  if (done_) return;
  if (!expire_) {
    // Not behind a connection (a test, the fuzzer): nothing times out.
    return;
  }
  ExpireFn fn = expire_;
  lock.unlock();
  fn(after, std::move(fallback));
}

}  // namespace corvane::http
