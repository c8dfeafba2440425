#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

// An error value returned beside a result. A default-constructed Error is
// "none" (success). Copies share the same underlying value, so an error can
// be recognised by identity (Is) as well as by its text.
class Error {
 public:
  Error() = default;

  static Error New(std::string text) {
    Error e;
    e.text_ = std::make_shared<const std::string>(std::move(text));
    return e;
  }

  explicit operator bool() const noexcept { return text_ != nullptr; }

  // The error's text; empty for none.
  const std::string& Text() const noexcept {
    static const std::string empty;
    return text_ ? *text_ : empty;
  }

  // True when both are the very same error value (not merely equal texts).
  bool Is(const Error& other) const noexcept { return text_ != nullptr && text_ == other.text_; }

 private:
  std::shared_ptr<const std::string> text_;
};

// A new error whose text is "<context>: <cause text>".
inline Error Wrap(std::string_view context, const Error& cause) {
  std::string text(context);
  text += ": ";
  text += cause.Text();
  return Error::New(std::move(text));
}

}  // namespace platform
