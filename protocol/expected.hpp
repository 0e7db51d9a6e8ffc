// vyr::expected and vyr::unexpected: std's where the standard library has
// them, else a small stand-in of our own.
//
// g++ 12 in C++23 mode ships std::expected. The fuzz build uses clang 14 with
// the same libstdc++, whose <expected> needs newer concepts support than clang
// 14 has; there the stand-in below provides the subset this project uses. It
// lives in namespace vyr, never in std, so it cannot clash with a library
// that does declare them. Code built by both compilers (the protocol library
// and the fuzz targets) spells them vyr::expected and vyr::unexpected; the
// server is built by g++ alone and may use std's directly, which are then the
// same types.
#pragma once

#include <version>

#if defined(__cpp_lib_expected)
#include <expected>

namespace vyr {
using std::expected;
using std::unexpected;
}  // namespace vyr
#else
#include <new>
#include <type_traits>
#include <utility>

namespace vyr {

template <class E>
class unexpected {
public:
    constexpr explicit unexpected(const E& e) : error_(e) {}
    constexpr explicit unexpected(E&& e) : error_(std::move(e)) {}
    constexpr const E& error() const& noexcept { return error_; }
    constexpr E& error() & noexcept { return error_; }
    constexpr E&& error() && noexcept { return std::move(error_); }

private:
    E error_;
};
template <class E>
unexpected(E) -> unexpected<E>;

template <class T, class E>
class expected {
public:
    using value_type = T;
    using error_type = E;

    constexpr expected() requires std::is_default_constructible_v<T> : has_(true) { new (&val_) T(); }
    template <class U = T>
        requires(!std::is_same_v<std::remove_cvref_t<U>, expected> &&
                 !std::is_same_v<std::remove_cvref_t<U>, std::in_place_t> && std::is_constructible_v<T, U>)
    constexpr expected(U&& v) : has_(true) { new (&val_) T(std::forward<U>(v)); }
    template <class G>
    constexpr expected(const unexpected<G>& u) : has_(false) {
        new (&err_) E(u.error());
    }
    template <class G>
    constexpr expected(unexpected<G>&& u) : has_(false) {
        new (&err_) E(std::move(u.error()));
    }
    expected(const expected& o) : has_(o.has_) {
        if (has_)
            new (&val_) T(o.val_);
        else
            new (&err_) E(o.err_);
    }
    expected(expected&& o) noexcept : has_(o.has_) {
        if (has_)
            new (&val_) T(std::move(o.val_));
        else
            new (&err_) E(std::move(o.err_));
    }
    expected& operator=(const expected& o) {
        if (this != &o) {
            destroy();
            has_ = o.has_;
            if (has_)
                new (&val_) T(o.val_);
            else
                new (&err_) E(o.err_);
        }
        return *this;
    }
    expected& operator=(expected&& o) noexcept {
        if (this != &o) {
            destroy();
            has_ = o.has_;
            if (has_)
                new (&val_) T(std::move(o.val_));
            else
                new (&err_) E(std::move(o.err_));
        }
        return *this;
    }
    ~expected() { destroy(); }

    constexpr bool has_value() const noexcept { return has_; }
    constexpr explicit operator bool() const noexcept { return has_; }
    constexpr T& value() & { return val_; }
    constexpr const T& value() const& { return val_; }
    constexpr T&& value() && { return std::move(val_); }
    constexpr T& operator*() & { return val_; }
    constexpr const T& operator*() const& { return val_; }
    constexpr T&& operator*() && { return std::move(val_); }
    constexpr T* operator->() { return &val_; }
    constexpr const T* operator->() const { return &val_; }
    constexpr E& error() & { return err_; }
    constexpr const E& error() const& { return err_; }
    constexpr E&& error() && { return std::move(err_); }
    template <class U>
    constexpr T value_or(U&& d) const& {
        return has_ ? val_ : static_cast<T>(std::forward<U>(d));
    }

private:
    void destroy() {
        if (has_)
            val_.~T();
        else
            err_.~E();
    }
    bool has_;
    union {
        T val_;
        E err_;
    };
};

template <class E>
class expected<void, E> {
public:
    using value_type = void;
    using error_type = E;
    constexpr expected() : has_(true), err_() {}
    template <class G>
    constexpr expected(const unexpected<G>& u) : has_(false), err_(u.error()) {}
    template <class G>
    constexpr expected(unexpected<G>&& u) : has_(false), err_(std::move(u.error())) {}
    constexpr bool has_value() const noexcept { return has_; }
    constexpr explicit operator bool() const noexcept { return has_; }
    constexpr void value() const {}
    constexpr void operator*() const {}
    constexpr E& error() & { return err_; }
    constexpr const E& error() const& { return err_; }

private:
    bool has_;
    E err_;
};

}  // namespace vyr
#endif
