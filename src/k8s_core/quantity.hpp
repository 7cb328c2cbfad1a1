#pragma once
// Kubernetes resource quantities as the summary rows show them: CPU in
// millicores and memory in bytes, printed as whole numbers without a unit.
#include <optional>
#include <string>
#include <string_view>

namespace k8s_core {

// Both readers take the whole quantity grammar of Kubernetes: a signed
// decimal number ("1", "-0.5", ".5", "5.") followed by nothing, by a decimal
// exponent ("1e3", "1E-3"), by one of the suffixes n u m k M G T P E or by one
// of Ki Mi Gi Ti Pi Ei ("1E" with nothing after the E is an exa). Surrounding
// white space is ignored. Text outside the grammar, and an amount beyond a
// double, reads as 0.

// Millicores of a CPU quantity ("250m" is 250, "0.5" is 500, "1k" is 1,000,000).
double parse_cpu_millis(std::string_view text);

// Bytes of a memory quantity ("1Ki" is 1024, "1k" is 1000, "10m" is 0.01).
double parse_memory_bytes(std::string_view text);

// A decimal floating-point text (optional sign, digits with an optional point,
// optional exponent) with nothing around it; nothing for any other text and for
// values too large to be finite.
std::optional<double> parse_decimal(std::string_view text);

// The amount rounded to a whole number, ties to the even neighbour; 0 for a
// value that is not finite. The amount cells hold exactly this value.
double whole_amount(double amount);

// The amount rounded to a whole number, ties to the even neighbour, written
// without decimals ("1500", "-3"; never "-0").
std::string amount_text(double amount);

}  // namespace k8s_core
