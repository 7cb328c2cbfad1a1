#pragma once
// Kubernetes resource quantities as the summary rows show them: CPU in
// millicores and memory in bytes, printed as whole numbers without a unit.
#include <optional>
#include <string>
#include <string_view>

namespace k8s_core {

// Millicores of a CPU quantity ("250m", "0.5", "100n", "3u"); 0 for any text
// that does not read as one. Surrounding white space is ignored.
double parse_cpu_millis(std::string_view text);

// Bytes of a memory quantity: binary suffixes Ki..Pi, then decimal k..P, else
// plain bytes; 0 for any text that does not read as one (also "1E", "1Ei" and
// "10m": exa and milli amounts of memory are not accepted).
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
