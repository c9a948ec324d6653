// Error and Result<T>: how every fallible operation reports failure.
#pragma once

#include <concepts>
#include <string>
#include <utility>
#include <variant>

namespace halvorin {

// Error describes a failure for people: "open db: unable to open database file".
struct Error {
  std::string message;
  int code = 0;  // result code of the root cause (SQLite, curl), 0 if none
  // HTTP status the error asks for, 0 if none. Stages and handlers return
  // Result<> like every other operation, and when an error ends the chain the
  // HTTP layer's error handler answers with this status (else 500), so the
  // status travels with the error; only the HTTP layer sets it.
  int status = 0;
};

// Puts "prefix: " in front of the cause's message and keeps its codes.
inline Error Wrap(std::string_view prefix, Error cause) {
  cause.message = std::string(prefix) + ": " + cause.message;
  return cause;
}

// Result<T> holds a T or an Error; Result<> is for operations with no value.
template <typename T = std::monostate>
class [[nodiscard]] Result {
 public:
  template <typename U = T>
  requires std::constructible_from<T, U&&> &&
      (!std::same_as<std::decay_t<U>, Error>)Result(U&& value)
      : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  const Error& error() const { return std::get<1>(v_); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return std::get<0>(v_); }
  const T& operator*() const { return std::get<0>(v_); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }

 private:
  std::variant<T, Error> v_;
};

inline Result<> Ok() { return std::monostate{}; }

}  // namespace halvorin
