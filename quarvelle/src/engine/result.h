// Result values: an operation answers either its value or an error, never
// throws. `Expected<T, E>` is the general form; the engine uses
// `Result<T>` = Expected<T, UpdateError> and `Status` = Result<void>.
//
// Thread: a value type; no sharing rules of its own.
#ifndef QUARVELLE_ENGINE_RESULT_H_
#define QUARVELLE_ENGINE_RESULT_H_

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace quarvelle {

// Wraps an error so that it converts into any Expected with that error type,
// also where T and E are the same type.
template <typename E>
struct Unexpected {
  E error;
};

template <typename E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return Unexpected<std::decay_t<E>>{std::forward<E>(e)};
}

template <typename T, typename E>
class [[nodiscard]] Expected {
 public:
  // Where T and E are the same type a plain value is the value; the error
  // then comes only through unexpected().
  template <typename U = T,
            std::enable_if_t<std::is_convertible_v<U&&, T> &&
                                 !std::is_same_v<std::decay_t<U>, Expected> &&
                                 (std::is_same_v<T, E> || !std::is_same_v<std::decay_t<U>, E>),
                             int> = 0>
  Expected(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <typename F = E,
            std::enable_if_t<!std::is_same_v<T, E> && std::is_same_v<std::decay_t<F>, E>, int> = 0>
  Expected(F&& error) : v_(std::in_place_index<1>, std::forward<F>(error)) {}
  Expected(Unexpected<E> u) : v_(std::in_place_index<1>, std::move(u.error)) {}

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

  const E& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<T, E> v_;
};

template <typename E>
class [[nodiscard]] Expected<void, E> {
 public:
  Expected() = default;
  template <typename F = E, std::enable_if_t<std::is_same_v<std::decay_t<F>, E>, int> = 0>
  Expected(F&& error) : err_(std::forward<F>(error)), failed_(true) {}
  Expected(Unexpected<E> u) : err_(std::move(u.error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }

  const E& error() const& {
    assert(failed_);
    return err_;
  }
  E&& error() && {
    assert(failed_);
    return std::move(err_);
  }

 private:
  E err_{};
  bool failed_ = false;
};

}  // namespace quarvelle

// Returns the error of `expr` (an Expected) from the enclosing function.
#define QV_TRY(expr)                                                     \
  do {                                                                   \
    auto qv_try_result_ = (expr);                                        \
    if (!qv_try_result_.ok()) {                                          \
      return ::quarvelle::unexpected(std::move(qv_try_result_).error()); \
    }                                                                    \
  } while (0)

#define QV_CONCAT_INNER_(a, b) a##b
#define QV_CONCAT_(a, b) QV_CONCAT_INNER_(a, b)

// `QV_ASSIGN_OR_RETURN(auto x, expr);` declares x from the value of `expr`, or
// returns its error from the enclosing function.
#define QV_ASSIGN_OR_RETURN(decl, expr) \
  QV_ASSIGN_OR_RETURN_IMPL_(QV_CONCAT_(qv_result_, __LINE__), decl, expr)
#define QV_ASSIGN_OR_RETURN_IMPL_(tmp, decl, expr)                       \
  auto tmp = (expr);                                                     \
  if (!tmp.ok()) return ::quarvelle::unexpected(std::move(tmp).error()); \
  decl = std::move(tmp).value()

#endif  // QUARVELLE_ENGINE_RESULT_H_
