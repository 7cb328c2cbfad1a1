/*
 * Checks that timestamp_text turns a date-time with an offset into UTC text, or gives nothing when
 * the input is malformed.
 */
#include "k8s_core/timestamp.hpp"

#include <gtest/gtest.h>

namespace k8s_core {
namespace {

// The offset is subtracted, so 14:30 at +02:30 is 12:00Z. Fraction digits past the ninth are cut.
TEST(Timestamp, UtcTextWithFractionOnlyWhenNotZero) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"2024-05-01T12:00:00Z", "2024-05-01T12:00:00Z"},
      {"2024-05-01T12:00:00.000Z", "2024-05-01T12:00:00Z"},
      {"2024-05-01T12:00:00.500000Z", "2024-05-01T12:00:00.5Z"},
      {"2024-05-01T12:00:00.123456789123Z", "2024-05-01T12:00:00.123456789Z"},
      {"2024-05-01T14:30:00+02:30", "2024-05-01T12:00:00Z"},
      {"2024-12-31T23:30:00-01:00", "2025-01-01T00:30:00Z"},
      {"2024-03-01T00:10:00+00:20", "2024-02-29T23:50:00Z"},
      {"2024-05-01t12:00:00z", "2024-05-01T12:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(timestamp_text(c.in), std::optional<std::string>(c.out)) << c.in;
}

// The offset needs its colon. Fields valid one by one can still fail: 0000-01-01T00:00:00+01:00
// falls before year 0 in UTC.
TEST(Timestamp, NotATimeGivesNothing) {
  for (const char* bad : {"", "2024-05-01", "2024-05-01T12:00:00", "2024-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
                          "2024-05-01T24:00:00Z", "2024-05-01T12:00:00.Z", "2024-05-01T12:00:00Zjunk",
                          "2024-05-01T12:00:00+0200", "0000-01-01T00:00:00+01:00", "yesterday"})
    EXPECT_FALSE(timestamp_text(bad).has_value()) << bad;
}

}  // namespace
}  // namespace k8s_core
