#include "k8s_core/quantity.hpp"

#include <fmt/format.h>

#include <algorithm>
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

namespace {

// The suffixes of the quantity grammar: decimal powers (including the empty
// suffix) and binary ones. A bare "E" after the number is exa; "E" or "e"
// followed by an integer is a decimal exponent, handled apart.
struct Suffix {
  std::string_view text;
  int base;      // 10 or 2
  int exponent;  // of the base
};
constexpr std::array<Suffix, 16> kSuffixes{{
    {"", 10, 0},   {"n", 10, -9},  {"u", 10, -6},  {"m", 10, -3},  {"k", 10, 3},   {"M", 10, 6},
    {"G", 10, 9},  {"T", 10, 12},  {"P", 10, 15},  {"E", 10, 18},  {"Ki", 2, 10},  {"Mi", 2, 20},
    {"Gi", 2, 30}, {"Ti", 2, 40},  {"Pi", 2, 50},  {"Ei", 2, 60},
}};

// 10^0 to 10^21, each exactly representable as a double (up to 10^22 are).
constexpr std::array<double, 22> kPowersOfTen{1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10,
                                              1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21};

// Where the number of a quantity ends: after [+-]digits[.digits], the longest
// such prefix. The suffix is what follows.
std::size_t number_end(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  while (i < s.size() && is_digit(s[i])) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i;
  }
  return i;
}

bool exponent_suffix(std::string_view suffix) {
  if (suffix.size() < 2 || (suffix[0] != 'e' && suffix[0] != 'E')) return false;
  std::size_t i = 1;
  if (suffix[i] == '+' || suffix[i] == '-') ++i;
  if (i == suffix.size()) return false;
  for (; i < suffix.size(); ++i)
    if (!is_digit(suffix[i])) return false;
  return true;
}

// The amount of a quantity in its own unit (cores, bytes) times 10^shift,
// 0 <= shift <= 3; nothing for text outside the grammar and for amounts beyond
// a double. A decimal suffix and the shift make one power of ten, so that
// "2500u" of CPU is exactly 2.5 millicores.
std::optional<double> read_quantity(std::string_view text, int shift) {
  const std::string_view s = trim(text);
  const std::size_t end = number_end(s);
  const std::string_view number = s.substr(0, end);
  const std::string_view suffix = s.substr(end);
  double amount = 0;
  if (exponent_suffix(suffix)) {
    // The whole text is a decimal with an exponent; reading it at once keeps
    // "1e3" exact.
    const auto v = parse_decimal(s);
    if (!v) return std::nullopt;
    amount = *v * kPowersOfTen[shift];
  } else {
    const auto it = std::find_if(kSuffixes.begin(), kSuffixes.end(), [&](const Suffix& x) { return x.text == suffix; });
    if (it == kSuffixes.end()) return std::nullopt;
    const auto v = parse_decimal(number);
    if (!v) return std::nullopt;
    amount = *v;
    const int exponent = it->base == 10 ? it->exponent + shift : shift;
    if (it->base == 2) amount = std::ldexp(amount, it->exponent);
    amount = exponent >= 0 ? amount * kPowersOfTen[exponent] : amount / kPowersOfTen[-exponent];
  }
  if (!std::isfinite(amount)) return std::nullopt;
  return amount;
}

}  // namespace

double parse_cpu_millis(std::string_view text) { return read_quantity(text, 3).value_or(0); }

double parse_memory_bytes(std::string_view text) { return read_quantity(text, 0).value_or(0); }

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
