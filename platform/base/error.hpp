// Errors as chains of context texts over an optional operating-system error.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kv {

// Text in its debug form: enclosed in double quotes, with backslashes, double quotes and
// control characters written as escape sequences; bytes that are not UTF-8 become \xNN.
std::string debug_quote(std::string_view text);
// One character of `text` from byte `i` (a whole UTF-8 sequence, or one byte that is not
// UTF-8) appended to `out` in that debug form, without the quotes; returns the bytes read.
size_t debug_quote_char(std::string_view text, size_t i, std::string& out);

// Writes "panic: " and the text to standard error and ends the process at once: for a
// broken invariant or a failed thread creation only.
[[noreturn]] void panic(std::string_view text);

// An operating-system error: a Win32 error number or an HRESULT.
struct OsError {
  uint32_t code = 0;
  bool is_hresult = false;
  std::string message;  // the system's message text, without trailing line breaks

  // "Access is denied. (os error 5)" or "Catastrophic failure (0x8000FFFF)".
  std::string text() const;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }
  static Error os(uint32_t code);        // a Win32 error number with its system message
  static Error hresult(uint32_t code);   // an HRESULT with its system message

  // Adds an outer context text; the new text becomes the outermost.
  Error& context(std::string text) & {
    chain_.insert(chain_.begin(), std::move(text));
    return *this;
  }
  Error&& context(std::string text) && { return std::move(context(std::move(text))); }

  // Outermost first; the last element is the root cause.
  const std::vector<std::string>& chain() const { return chain_; }
  const std::string& outermost() const { return chain_.front(); }
  const std::optional<OsError>& os_error() const { return os_; }
  // The Win32 error number, or the HRESULT, when the root cause is an OS error.
  std::optional<uint32_t> os_code() const {
    return os_ ? std::optional<uint32_t>(os_->code) : std::nullopt;
  }

  // All texts joined by ": ", outermost first.
  std::string one_line() const;
  // The command-line report: the outermost text; with causes, an empty line, "Caused by:"
  // and one line a cause (four spaces for a single cause, else the index right-aligned in
  // five columns followed by ": ").
  std::string report() const;

 private:
  std::vector<std::string> chain_;
  std::optional<OsError> os_;
};

// A value or an error. The error is a kv::Error unless a caller must learn which of
// several typed faults happened; then it is that type (distinct from the value's).
template <class T, class E = Error>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<T, E>, "a value and its error need distinct types");

 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }
  T value_or(T other) const& { return ok() ? value() : std::move(other); }

  Result&& context(std::string text) &&
    requires std::is_same_v<E, Error>
  {
    if (!ok()) std::get<1>(v_).context(std::move(text));
    return std::move(*this);
  }

 private:
  std::variant<T, E> v_;
};

// Success without a value, or the error.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const E& error() const& { return *error_; }
  E&& error() && { return std::move(*error_); }

  Result&& context(std::string text) &&
    requires std::is_same_v<E, Error>
  {
    if (error_) error_->context(std::move(text));
    return std::move(*this);
  }

 private:
  std::optional<E> error_;
};

using Status = Result<void>;

inline Status ok() { return Status(); }

}  // namespace kv

#define KV_CONCAT_INNER(a, b) a##b
#define KV_CONCAT(a, b) KV_CONCAT_INNER(a, b)

// Returns the error of a Result<void> expression from the enclosing function.
#define KV_TRY(expr)                                              \
  do {                                                            \
    auto kv_try_result_ = (expr);                                 \
    if (!kv_try_result_.ok()) return std::move(kv_try_result_).error(); \
  } while (0)

// Declares `decl` from the value of a Result<T> expression, or returns its error.
#define KV_TRY_ASSIGN(decl, expr) KV_TRY_ASSIGN_IMPL(KV_CONCAT(kv_try_, __LINE__), decl, expr)
#define KV_TRY_ASSIGN_IMPL(tmp, decl, expr)            \
  auto tmp = (expr);                                   \
  if (!tmp.ok()) return std::move(tmp).error();        \
  decl = std::move(tmp).value()
