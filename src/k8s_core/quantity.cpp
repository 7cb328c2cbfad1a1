#include "k8s_core/quantity.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <utility>

namespace k8s_core {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True when the whole text has the form [+-]digits[.digits][(e|E)[+-]digits],
// with at least one digit in the mantissa. from_chars alone would also take
// "inf", "nan" and hexadecimal forms, which no quantity has.
bool decimal_form(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

}  // namespace

std::optional<double> parse_decimal(std::string_view text) {
  if (!decimal_form(text)) return std::nullopt;
  // from_chars does not take a leading "+".
  std::string_view body = text;
  if (body.front() == '+') body.remove_prefix(1);
  double v = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  // A result out of range is refused by from_chars; an underflow to zero is a
  // fine answer for an amount, so only an overflow counts as unreadable.
  if (ec == std::errc::result_out_of_range) {
    bool any_nonzero = false;
    for (char c : body) {
      if (c == 'e' || c == 'E') break;
      if (c >= '1' && c <= '9') any_nonzero = true;
    }
    const auto e = body.find_first_of("eE");
    const bool negative_exponent = e != std::string_view::npos && e + 1 < body.size() && body[e + 1] == '-';
    if (!any_nonzero || negative_exponent) return 0.0;
    return std::nullopt;
  }
  if (ec != std::errc{} || end != body.data() + body.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

double parse_cpu_millis(std::string_view text) {
  const std::string_view s = trim(text);
  if (s.empty()) return 0;
  std::string_view number = s;
  double multiplier = 1000.0;
  double divisor = 1.0;
  switch (s.back()) {
    case 'n':
      number.remove_suffix(1);
      multiplier = 1.0;
      divisor = 1'000'000.0;
      break;
    case 'u':
      number.remove_suffix(1);
      multiplier = 1.0;
      divisor = 1'000.0;
      break;
    case 'm':
      number.remove_suffix(1);
      multiplier = 1.0;
      break;
    default:
      break;
  }
  const auto v = parse_decimal(number);
  if (!v) return 0;
  const double r = *v * multiplier / divisor;
  return std::isfinite(r) ? r : 0;
}

double parse_memory_bytes(std::string_view text) {
  const std::string_view s = trim(text);
  static constexpr std::array<std::pair<std::string_view, double>, 10> kSuffixes{{
      {"Ki", 1024.0},
      {"Mi", 1024.0 * 1024},
      {"Gi", 1024.0 * 1024 * 1024},
      {"Ti", 1024.0 * 1024 * 1024 * 1024},
      {"Pi", 1024.0 * 1024 * 1024 * 1024 * 1024},
      {"k", 1e3},
      {"M", 1e6},
      {"G", 1e9},
      {"T", 1e12},
      {"P", 1e15},
  }};
  std::string_view number = s;
  double factor = 1.0;
  for (const auto& [suffix, f] : kSuffixes) {
    if (s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix) {
      number = s.substr(0, s.size() - suffix.size());
      factor = f;
      break;
    }
  }
  const auto v = parse_decimal(number);
  if (!v) return 0;
  const double r = *v * factor;
  return std::isfinite(r) ? r : 0;
}

double whole_amount(double amount) {
  if (!std::isfinite(amount)) return 0;
  // Ties to the even neighbour, independent of the thread's rounding mode.
  double r = std::floor(amount);
  const double rest = amount - r;
  if (rest > 0.5 || (rest == 0.5 && std::fmod(r, 2.0) != 0)) r += 1;
  if (r == 0) r = 0;  // no "-0"
  return r;
}

std::string amount_text(double amount) {
  const double r = whole_amount(amount);
  if (r >= -9.2e18 && r <= 9.2e18) return std::to_string(static_cast<std::int64_t>(r));
  return fmt::format("{:.0f}", r);
}

}  // namespace k8s_core
