#pragma once
// The one text form of object times the back end sends: UTC in RFC 3339 with
// "T" and "Z", a fraction of seconds only when it is not zero (trailing zeros
// dropped), so that texts compare in time order.
#include <optional>
#include <string>
#include <string_view>

namespace k8s_core {

// The timestamp text of an RFC 3339 time in any offset
// ("2024-05-01T14:00:00.500+02:00" gives "2024-05-01T12:00:00.5Z"); nothing
// when the text is not such a time or its UTC year leaves 0000..9999.
std::optional<std::string> timestamp_text(std::string_view rfc3339);

}  // namespace k8s_core
