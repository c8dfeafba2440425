#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

// An error value returned beside a result. A default-constructed Error is
// "none" (success). Copies share one underlying value, so an error is known
// by identity, not merely by its text; an error made by Wrap keeps the error
// it wraps, so the cause stays recognisable under any context.
class Error {
 public:
  Error() = default;

  static Error New(std::string text) { return Error(std::move(text), nullptr); }

  // A new error whose text is "<context>: <cause text>" and whose cause is
  // cause itself.
  static Error Wrap(std::string_view context, const Error& cause) {
    std::string text(context);
    text += ": ";
    text += cause.Text();
    return Error(std::move(text), cause.value_);
  }

  explicit operator bool() const noexcept { return value_ != nullptr; }

  // The error's text; empty for none.
  const std::string& Text() const noexcept {
    static const std::string empty;
    return value_ ? value_->text : empty;
  }

  // True when this is target itself or wraps it, however deeply.
  bool Is(const Error& target) const noexcept {
    if (!target.value_) return false;
    for (const Value* v = value_.get(); v != nullptr; v = v->cause.get()) {
      if (v == target.value_.get()) return true;
    }
    return false;
  }

 private:
  struct Value {
    std::string text;
    std::shared_ptr<const Value> cause;
  };

  Error(std::string text, std::shared_ptr<const Value> cause)
      : value_(std::make_shared<const Value>(Value{std::move(text), std::move(cause)})) {}

  std::shared_ptr<const Value> value_;
};

}  // namespace platform
