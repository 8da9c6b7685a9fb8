// strategy/native_amount.hpp: an amount that is a Python int or float, with Python's arithmetic and
// comparisons on it done natively. Only amounts whose every result is provably Python's are held:
// ints of magnitude at most kMaxInt, so that no sum or double of two held values overflows an int64,
// and every int that meets a float converts to a double exactly (Python's int/float mixing converts
// the int, and compares exactly, which for such ints is the plain double comparison).
#pragma once

#include <cstdint>

namespace strategy {

class NativeAmount {
 public:
  static constexpr std::int64_t kMaxInt = std::int64_t{1} << 50;

  static constexpr NativeAmount of_int(std::int64_t v) { return NativeAmount(false, v, 0.0); }
  static constexpr NativeAmount of_float(double v) { return NativeAmount(true, 0, v); }

  constexpr bool is_float() const { return is_float_; }
  constexpr std::int64_t int_value() const { return i_; }
  constexpr double float_value() const { return d_; }
  // Whether this may enter further arithmetic: a float, or an int within kMaxInt.
  constexpr bool held() const { return is_float_ || (i_ <= kMaxInt && i_ >= -kMaxInt); }
  // The value as Python converts it when it meets a float: exact for a held int.
  constexpr double as_double() const { return is_float_ ? d_ : static_cast<double>(i_); }

  // With both operands held: a + b, a - b, a * 2 exactly as Python computes them.
  friend constexpr NativeAmount operator+(NativeAmount a, NativeAmount b) {
    if (!a.is_float_ && !b.is_float_) return of_int(a.i_ + b.i_);
    return of_float(a.as_double() + b.as_double());
  }
  friend constexpr NativeAmount operator-(NativeAmount a, NativeAmount b) {
    if (!a.is_float_ && !b.is_float_) return of_int(a.i_ - b.i_);
    return of_float(a.as_double() - b.as_double());
  }
  constexpr NativeAmount doubled() const { return is_float_ ? of_float(d_ * 2.0) : of_int(i_ * 2); }

  // Python's comparisons, exact: ints by value, anything with a float as doubles (IEEE: NaN false).
  friend constexpr bool operator<(NativeAmount a, NativeAmount b) {
    if (!a.is_float_ && !b.is_float_) return a.i_ < b.i_;
    return a.as_double() < b.as_double();
  }
  friend constexpr bool operator>=(NativeAmount a, NativeAmount b) {
    if (!a.is_float_ && !b.is_float_) return a.i_ >= b.i_;
    return a.as_double() >= b.as_double();
  }
  friend constexpr bool operator<=(NativeAmount a, NativeAmount b) {
    if (!a.is_float_ && !b.is_float_) return a.i_ <= b.i_;
    return a.as_double() <= b.as_double();
  }

 private:
  constexpr NativeAmount(bool is_float, std::int64_t i, double d)
      : is_float_(is_float), i_(i), d_(d) {}

  bool is_float_;
  std::int64_t i_;
  double d_;
};

}  // namespace strategy
