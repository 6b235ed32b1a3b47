#pragma once
// The project's error value: an English context message plus a chain of causes
// (the operating-system error, the parser's message, the library's error, ...).
//
// Two renderings:
//   fmt "{}"  / message()  -> the outermost message alone
//   fmt "{:#}"/ full()     -> every message, outermost first, joined by ": "
//
// Every fallible operation returns Result<T> (value or Error); Result<void> for
// operations without a value.

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace sotto {

class Error {
public:
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    // An error with `message` whose causes are `cause` and its own causes.
    static Error wrap(std::string message, const Error& cause) {
        Error e(std::move(message));
        e.chain_.insert(e.chain_.end(), cause.chain_.begin(), cause.chain_.end());
        return e;
    }
    // An error with `message` and a single cause text.
    static Error with_cause(std::string message, std::string cause) {
        Error e(std::move(message));
        e.chain_.push_back(std::move(cause));
        return e;
    }
    // An error from an operating-system error code (message is the OS text).
    static Error from_errno(std::string message, int err) {
        return with_cause(std::move(message), std::generic_category().message(err));
    }

    // Adds an outer context message; the current chain becomes its causes.
    Error context(std::string outer) const& { return wrap(std::move(outer), *this); }

    const std::string& message() const { return chain_.front(); }
    const std::vector<std::string>& chain() const { return chain_; }
    std::string full() const {
        std::string out = chain_.front();
        for (std::size_t i = 1; i < chain_.size(); ++i) {
            out += ": ";
            out += chain_[i];
        }
        return out;
    }

    friend bool operator==(const Error&, const Error&) = default;

private:
    std::vector<std::string> chain_;
};

template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT(google-explicit-constructor)
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(google-explicit-constructor)

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        assert(ok());
        return std::get<0>(v_);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(v_);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(v_));
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const {
        assert(!ok());
        return std::get<1>(v_);
    }
    Error&& take_error() {
        assert(!ok());
        return std::get<1>(std::move(v_));
    }

    // The value, or `fallback` on error.
    T value_or(T fallback) const& { return ok() ? std::get<0>(v_) : std::move(fallback); }
    T value_or(T fallback) && { return ok() ? std::get<0>(std::move(v_)) : std::move(fallback); }

    // On error, adds an outer context message.
    Result context(std::string outer) && {
        if (ok()) return std::move(*this);
        return Error::wrap(std::move(outer), error());
    }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : e_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const {
        assert(!ok());
        return *e_;
    }
    Error&& take_error() {
        assert(!ok());
        return std::move(*e_);
    }

    Result context(std::string outer) && {
        if (ok()) return {};
        return Error::wrap(std::move(outer), *e_);
    }

private:
    std::optional<Error> e_;
};

using Status = Result<void>;

}  // namespace sotto

// "{}" prints the message alone, "{:#}" the full chain.
template <>
struct fmt::formatter<sotto::Error> {
    bool alternate = false;
    constexpr auto parse(format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == '#') {
            alternate = true;
            ++it;
        }
        return it;
    }
    template <typename FormatContext>
    auto format(const sotto::Error& e, FormatContext& ctx) const {
        return fmt::format_to(ctx.out(), "{}", alternate ? e.full() : e.message());
    }
};
