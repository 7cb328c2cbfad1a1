#pragma once
// JSON written inline in a test as text, parsed the way the program parses it.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string_view>

#include "platform/json.hpp"

namespace orvu_test {

// The parsed value; a text that does not parse fails the test and gives null.
inline boost::json::value parse(std::string_view text) {
  auto v = platform::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : boost::json::value();
}

}  // namespace orvu_test
