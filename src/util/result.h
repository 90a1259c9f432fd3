#pragma once

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace corvane {

// The few kinds of failure that callers act on; everything else is kOther.
// Whoever makes an error sets its code (or the errno it comes from), so no
// caller reads a message to decide.
enum class ErrorCode {
  kOther,
  kNotFound,
  kExists,
  kPermission,
  kUnavailable,  // the other side cannot be reached
  kBusy,         // someone else holds it
};

// An error value: a lower-case message that already contains the messages of
// its causes, plus the chain of causes so callers can test for one.
class Error {
 public:
  explicit Error(std::string message, int sys_errno = 0)
      : message_(std::move(message)), errno_(sys_errno) {}
  Error(std::string message, ErrorCode code) : message_(std::move(message)), code_(code) {}

  // "context: strerror(err)", coded from err.
  static Error FromErrno(const std::string& context, int err);

  // "prefix: cause" keeping the cause attached.
  static Error Wrap(const std::string& prefix, const Error& cause) {
    return WrapWith(prefix + ": " + cause.message(), cause);
  }
  // A message built by the caller around the cause's text, cause kept.
  static Error WrapWith(std::string message, const Error& cause) {
    Error e(std::move(message), cause.sys_errno());
    e.code_ = cause.code_;
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
  }

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  int sys_errno() const { return errno_; }
  // As its maker set it, else derived from the system error the chain
  // started with.
  ErrorCode code() const {
    if (code_ != ErrorCode::kOther) return code_;
    switch (errno_) {
      case ENOENT:
        return ErrorCode::kNotFound;
      case EEXIST:
        return ErrorCode::kExists;
      case EACCES:
      case EPERM:
        return ErrorCode::kPermission;
      default:
        return ErrorCode::kOther;
    }
  }
  bool IsNotFound() const { return code() == ErrorCode::kNotFound; }

  // True when this error or any of its causes has exactly this message.
  bool Is(const std::string& message) const {
    for (const Error* e = this; e != nullptr; e = e->cause())
      if (e->message() == message) return true;
    return false;
  }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  int errno_ = 0;
  ErrorCode code_ = ErrorCode::kOther;
};

inline Error Error::FromErrno(const std::string& context, int err) {
  return Error(context + ": " + std::strerror(err), err);
}

// Outcome of an operation that returns nothing: ok, or an Error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error e) : error_(std::move(e)) {}  // NOLINT: implicit by design
  static Status Ok() { return Status(); }

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }
  const std::string& message() const { return error_->message(); }

 private:
  std::optional<Error> error_;
};

// A value or an Error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT
  Result(Error e) : v_(std::move(e)) {}      // NOLINT

  bool ok() const { return std::holds_alternative<T>(v_); }
  explicit operator bool() const { return ok(); }
  const T& value() const& { return std::get<T>(v_); }
  T& value() & { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  const T& operator*() const& { return value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<Error>(v_); }
  const std::string& message() const { return error().message(); }
  Status status() const { return ok() ? Status() : Status(error()); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace corvane
