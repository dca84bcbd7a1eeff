// How every platform interface reports a failure (docs/platform-errors.md): a Failure
// that says why, returned as std::optional<Failure> by an operation that makes nothing,
// and inside a Result<T> by one that makes a value.
#pragma once

#include <concepts>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace platform {

// Why an operation failed: the service's or library's own description (for example
// "No such file or directory"), which a tool may put into its message as it stands;
// empty only when the service gave none, for the caller to word.
struct Failure {
    std::string description;

    friend bool operator==(const Failure&, const Failure&) = default;
    // The description, as test failures and logs show it.
    friend std::ostream& operator<<(std::ostream& out, const Failure& failure) {
        return out << failure.description;
    }
};

// The value an operation made, or the Failure that kept it from making one. A Result
// that holds a pointer never holds null.
template <typename T>
class [[nodiscard]] Result {
  public:
    template <typename U = T>
    requires std::convertible_to<U&&, T> &&(!std::same_as<std::remove_cvref_t<U>, Result>)&&(
        !std::same_as<std::remove_cvref_t<U>, Failure>)Result(U&& value)
        : state_(std::in_place_index<0>, std::forward<U>(value)) {}
    Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // The value; only when ok().
    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    // Why there is no value; only when !ok().
    const Failure& failure() const { return std::get<1>(state_); }

  private:
    std::variant<T, Failure> state_;
};

}  // namespace platform
