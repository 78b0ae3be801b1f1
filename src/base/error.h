// Error values: a message plus an optional attached cause. Callers wrap a
// cause with a short lower-case prefix ("create session: ") and the cause
// stays inspectable through any number of wrappings (see Find()).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace fl {

// What produced an error, for callers that must react to one kind.
enum class ErrorKind {
  kGeneric,
  kApi,        // gateway envelope with a non-zero code; code() holds it
  kTimeout,    // a time limit or deadline expired
  kCancelled,  // the operation was cancelled by its caller
  kClosed,     // the connection was closed by this side
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kGeneric, int64_t code = 0)
      : message_(std::move(message)), kind_(kind), code_(code) {}

  // "prefix" + cause.message(), with the cause attached.
  static Error Wrap(std::string_view prefix, Error cause) {
    std::string msg(prefix);
    msg += cause.message();
    return WithCause(std::move(msg), std::move(cause));
  }
  // A complete message that already quotes the cause, with the cause attached.
  static Error WithCause(std::string message, Error cause) {
    Error e(std::move(message));
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  int64_t code() const { return code_; }
  const Error* cause() const { return cause_.get(); }

  // The first error of `kind` in this error's chain (itself first), or null.
  const Error* Find(ErrorKind kind) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->kind_ == kind) return e;
    }
    return nullptr;
  }

 private:
  std::string message_;
  ErrorKind kind_;
  int64_t code_;
  std::shared_ptr<const Error> cause_;
};

// Either a value or an Error, in the manner of std::expected.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Success or an Error, for operations without a value.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design
  static Status Ok() { return Status(); }

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

// The C library's text for an errno value, starting in lower case as Go
// words it ("no such file or directory").
std::string ErrnoText(int err);

}  // namespace fl
