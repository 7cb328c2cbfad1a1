/*
 * Checks the readers that turn resource quantity texts into doubles: the CPU reader answers in
 * millicores, the memory reader in bytes, and both answer 0 for text they cannot read. Table loops
 * feed each text to a reader and print it when the result is off. Some tables go through both
 * readers, which ties their scales together by a factor of 1000. The last two tests cover the way
 * back, from an amount to a cell text, and a stricter decimal parser that reports bad text as an
 * empty optional.
 */
#include "k8s_core/quantity.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace k8s_core {
namespace {

// The expected value is in the unit of the reader under test: millicores in the CPU table, bytes
// in the memory table.
struct QuantityCase {
  const char* text;
  double expected;
};

TEST(Quantity, CpuMillicores) {
  // A plain number means cores, so "1.5" gives 1500 and "100n" gives 100e-9 * 1000 = 0.0001.
  // Blanks around the text are dropped, but one inside it ("1.5 m") makes it unreadable. A capital
  // E with no digits after it is the suffix for 10^18, so "1E" is 1e21 millicores, while "1e" is
  // an unfinished exponent and gives 0.
  const QuantityCase cases[] = {
      {"250m", 250},      {"1.5", 1500},   {"2", 2000},         {"100n", 0.0001}, {"3u", 0.003},
      {"  500m\t", 500},  {"0.25", 250},   {"1e3", 1e6},        {"1e-3", 1},      {"+2", 2000},
      {"-1", -1000},      {"", 0},         {"m", 0},            {"abc", 0},       {"1k", 1e6},
      {"inf", 0},         {"nan", 0},      {"0x10", 0},         {"1.5 m", 0},     {"1e999", 0},
      {".5", 500},        {"5.", 5000},    {"1e", 0},           {"1E", 1e21},     {"1.5M", 1.5e9},
      {"1Ki", 1024000},   {"0.1", 100},    {"-250m", -250},     {"1E3", 1e6},     {"1e3m", 0},
  };
  // EXPECT_DOUBLE_EQ accepts a difference of up to four units in the last place, so the reader may
  // round a decimal fraction differently from the literal.
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(parse_cpu_millis(c.text), c.expected) << c.text;
}

TEST(Quantity, MemoryBytes) {
  // The suffixes with an i count in powers of 1024, the others in powers of 1000: "1.5Ki" is 1536,
  // "5k" is 5000. The decimal kilo is a small k only, so "1K" reads as 0.
  const QuantityCase cases[] = {
      {"1.5Ki", 1536},
      {"64Mi", 64.0 * 1024 * 1024},
      {"1Gi", 1073741824},
      {"2Ti", 2.0 * 1024 * 1024 * 1024 * 1024},
      {"1Pi", 1024.0 * 1024 * 1024 * 1024 * 1024},
      {"2Ei", 2.0 * 1024 * 1024 * 1024 * 1024 * 1024 * 1024},
      {"1G", 1e9},
      {"5k", 5000},
      {"3M", 3e6},
      {"1T", 1e12},
      {"1P", 1e15},
      {"1E", 1e18},
      {"128974848", 128974848},
      {"129e6", 129e6},
      {" 1Ki ", 1024},
      {"10m", 0.01},
      {"500u", 0.0005},
      {"1K", 0},
      {"Ki", 0},
      {"1.2.3Mi", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(parse_memory_bytes(c.text), c.expected) << c.text;
}

// Every suffix of the grammar, read by both readers: the CPU reader gives the
// amount in thousandths, the memory reader as it is.
TEST(Quantity, EverySuffixForBothResources) {
  const struct {
    const char* text;
    double amount;
  } cases[] = {
      {"3", 3},        {"3n", 3e-9},     {"3u", 3e-6},     {"3m", 3e-3},    {"3k", 3e3},     {"3M", 3e6},
      {"3G", 3e9},     {"3T", 3e12},     {"3P", 3e15},     {"3E", 3e18},    {"3Ki", 3072},   {"3Mi", 3 * 0x1p20},
      {"3Gi", 3 * 0x1p30}, {"3Ti", 3 * 0x1p40}, {"3Pi", 3 * 0x1p50}, {"3Ei", 3 * 0x1p60},  {"3e2", 300},    {"3E2", 300},
      {"3e+2", 300},   {"3E-2", 0.03},   {"3e0", 3},       {"-3k", -3e3},   {"+3Ki", 3072},  {"0.5Gi", 0x1p29},
      {"1.G", 1e9},    {".5k", 500},     {"-.5", -0.5},    {"007", 7},      {"1.5e3", 1500}, {"0", 0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(parse_memory_bytes(c.text), c.amount) << c.text;
    // "3Ki" is 3072 for the memory reader and 3072000 for this one.
    EXPECT_DOUBLE_EQ(parse_cpu_millis(c.text), c.amount * 1000) << c.text;
  }
}

// Text outside the grammar reads as 0 for both resources.
TEST(Quantity, TextOutsideTheGrammarReadsZero) {
  for (const char* text : {"1 k", "1kk", "k", "1.2.3", "", " ", "1e3m", "1ki", "1KI", "1K", "1e", "1e+", "1E-",
                           "1Ee3", "1e3Mi", "1Mi3", "1e3.5", "e3", "E", "Ki", "1i", "1mi", "++1", "1-", "0x10",
                           "inf", "nan", "1,5", "1_000", "\xef\xbc\x91"}) {
    EXPECT_EQ(parse_memory_bytes(text), 0) << text;
    EXPECT_EQ(parse_cpu_millis(text), 0) << text;
  }
}

// Large amounts keep their size up to the largest double; beyond it nothing
// is read.
TEST(Quantity, LargeAmountsAndOverflow) {
  // 8 * 2^60 is 2^63, one more than a signed 64-bit integer holds, so a reader that went through
  // such integers would fail here.
  EXPECT_EQ(parse_memory_bytes("8Ei"), 0x1p63);
  EXPECT_EQ(parse_memory_bytes("10E"), 1e19);
  EXPECT_EQ(parse_memory_bytes("-100E"), -1e20);
  EXPECT_EQ(parse_cpu_millis("10E"), 1e22);
  EXPECT_EQ(parse_memory_bytes("1e20"), 1e20);
  EXPECT_EQ(parse_memory_bytes("1e308"), 1e308);
  const std::string beyond = "1" + std::string(400, '0');
  // 10^300 is a double; 10^300 Ei is not.
  const std::string exa_beyond = "1" + std::string(300, '0') + "Ei";
  // Overflow gives 0 whatever its sign or form: an exponent, a long run of digits, a suffix that
  // pushes the product over the limit, or an exponent that is itself too long for a 64-bit
  // integer.
  for (const std::string& text : {std::string("1e400"), std::string("-1e400"), beyond, beyond + "Ki", beyond + "E",
                                  exa_beyond, std::string("1e999999999999999999999")}) {
    EXPECT_EQ(parse_memory_bytes(text), 0) << text;
    EXPECT_EQ(parse_cpu_millis(text), 0) << text;
  }
  // A double in cores, but not in millicores.
  EXPECT_EQ(parse_cpu_millis("1e308"), 0);
  // Tiny amounts are tiny, not errors.
  EXPECT_EQ(parse_memory_bytes("1e-400"), 0);
}

TEST(Quantity, AmountCellsRoundHalfToEvenWithoutDecimals) {
  // A tie goes to the even neighbour: 1.5 and 2.5 both give "2", 3.5 gives "4". A negative amount
  // that rounds to zero loses its sign, and infinity and NaN show as "0".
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
  // Unlike the quantity readers, this parser trims nothing, so " 1" is refused, and a refusal
  // stays distinct from a real 0.
  for (const char* bad : {"", " 1", "1 ", "1e400", "infinity", "NaN", "1,5", "--1", "+", "."})
    EXPECT_FALSE(parse_decimal(bad).has_value()) << bad;
}

}  // namespace
}  // namespace k8s_core
