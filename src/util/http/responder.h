#pragma once

// The reply to one request, handed to handlers that answer later.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "util/http/message.h"

namespace corvane::http {

// The reply to one request, for handlers that answer later. Send may be
// called from any thread; only the first reply counts.
class Responder {
 public:
  using SendFn = std::function<void(Response)>;
  explicit Responder(SendFn send);
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  void Send(Response res);
  // Runs `fn` once when the exchange ends: replied, expired, or the client
  // went away. At once when it already has.
  void OnDone(std::function<void()> fn);
  // The exchange is over (replied or abandoned); Send does nothing any more.
  bool Done() const;

  // For the server: ends the exchange without a reply.
  void Abandon();
  // For the server: after `after` without a reply, `fallback` is sent. Set
  // by the connection, which owns the timer.
  using ExpireFn = std::function<void(std::chrono::milliseconds, Response)>;
  void SetExpirer(ExpireFn fn);
  void Expire(std::chrono::milliseconds after, Response fallback);

 private:
  void Finish(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mu_;
  bool done_ = false;
  SendFn send_;
  ExpireFn expire_;
  std::vector<std::function<void()>> on_done_;
};

// Handlers that reply through a Responder, for requests held open without a
// thread (long polls).
using AsyncHandler = std::function<void(const Request&, std::shared_ptr<Responder>)>;

}  // namespace corvane::http
