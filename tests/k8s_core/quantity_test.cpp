#include "k8s_core/quantity.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace k8s_core {
namespace {

struct QuantityCase {
  const char* text;
  double expected;
};

TEST(Quantity, CpuMillicores) {
  const QuantityCase cases[] = {
      {"250m", 250},      {"1.5", 1500},   {"2", 2000},         {"100n", 0.0001}, {"3u", 0.003},
      {"  500m\t", 500},  {"0.25", 250},   {"1e3m", 1000},      {"1e-3", 1},      {"+2", 2000},
      {"-1", -1000},      {"", 0},         {"m", 0},            {"abc", 0},       {"1k", 0},
      {"inf", 0},         {"nan", 0},      {"0x10", 0},         {"1.5 m", 0},     {"1e999", 0},
      {".5", 500},        {"5.", 5000},    {"1e", 0},           {"1E", 0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(parse_cpu_millis(c.text), c.expected) << c.text;
}

TEST(Quantity, MemoryBytes) {
  const QuantityCase cases[] = {
      {"1.5Ki", 1536},
      {"64Mi", 64.0 * 1024 * 1024},
      {"1Gi", 1073741824},
      {"2Ti", 2.0 * 1024 * 1024 * 1024 * 1024},
      {"1Pi", 1024.0 * 1024 * 1024 * 1024 * 1024},
      {"1G", 1e9},
      {"5k", 5000},
      {"3M", 3e6},
      {"1T", 1e12},
      {"1P", 1e15},
      {"128974848", 128974848},
      {"129e6", 129e6},
      {" 1Ki ", 1024},
      // No exa amounts and no milli amounts of memory.
      {"1E", 0},
      {"1Ei", 0},
      {"10m", 0},
      {"1K", 0},
      {"Ki", 0},
      {"1.2.3Mi", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(parse_memory_bytes(c.text), c.expected) << c.text;
}

TEST(Quantity, AmountCellsRoundHalfToEvenWithoutDecimals) {
  const struct {
    double amount;
    const char* text;
  } cases[] = {
      {0.0001, "0"},   {0.5, "0"},    {1.5, "2"},     {2.5, "2"},           {3.5, "4"},
      {-0.5, "0"},     {-1.5, "-2"},  {-0.2, "0"},    {1536, "1536"},       {1073741824, "1073741824"},
      {249.99, "250"}, {1e20, "100000000000000000000"}, {INFINITY, "0"}, {NAN, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(amount_text(c.amount), c.text) << c.amount;
}

TEST(Quantity, DecimalTextsOnly) {
  EXPECT_EQ(parse_decimal("750"), 750.0);
  EXPECT_EQ(parse_decimal("-3"), -3.0);
  EXPECT_EQ(parse_decimal("1e-400"), 0.0);  // underflow is a tiny amount, not an error
  for (const char* bad : {"", " 1", "1 ", "1e400", "infinity", "NaN", "1,5", "--1", "+", "."})
    EXPECT_FALSE(parse_decimal(bad).has_value()) << bad;
}

}  // namespace
}  // namespace k8s_core
