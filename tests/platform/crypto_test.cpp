/*
 * Checks hashing and base64 against fixed input and output pairs, and random hex and constant-time
 * comparison by their properties, since random output has no fixed value to compare with.
 */
#include "platform/crypto.hpp"

#include <gtest/gtest.h>

using namespace platform::crypto;

TEST(Crypto, Sha256KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Embedded zero bytes count (context ids hash "path\0name").
  EXPECT_NE(sha256_hex(std::string_view("a\0b", 3)), sha256_hex("ab"));
}

TEST(Crypto, Base64Table) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string("\0\xff\x10", 3), "AP8Q"},
  };
  // Each pair is run in both directions; the inputs of one to six letters cover two, one and no
  // padding characters.
  for (const auto& [raw, enc] : vectors) {
    EXPECT_EQ(base64_encode(raw), enc);
    EXPECT_EQ(base64_decode(enc), raw) << enc;
  }
  EXPECT_EQ(base64_decode("Zm9v\nYmFy\n"), "foobar");  // PEM-style line breaks
  EXPECT_EQ(base64_decode("Zm8"), "fo");              // padding optional
  EXPECT_FALSE(base64_decode("Zm9v!"));
  EXPECT_FALSE(base64_decode("Zg==Zg=="));  // data after padding
  // One character carries only 6 bits, too few for a byte.
  EXPECT_FALSE(base64_decode("Z"));
}

TEST(Crypto, RandomHexAndConstantTimeEqual) {
  auto a = random_hex(32);
  auto b = random_hex(32);
  // The argument counts bytes, and each becomes two hex digits: 32 gives 64.
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(constant_time_equal(a, a));
  EXPECT_FALSE(constant_time_equal(a, b));
  // Compares 64 characters with 63, so unequal lengths must give false.
  EXPECT_FALSE(constant_time_equal(a, a.substr(1)));
}
