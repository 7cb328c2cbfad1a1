// Escaping of request targets: a name or value from a cluster or a user must
// stay one path segment or one query value, whatever bytes it holds.
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "platform/kube/query.hpp"

namespace kube = platform::kube;

TEST(KubeQuery, EscapesEverythingButUnreservedAscii) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"web-0_a.b~c", "web-0_a.b~c"},
      {"a/b", "a%2Fb"},
      {"..", ".."},
      {"x y&z=1#f?", "x%20y%26z%3D1%23f%3F"},
      {"%2F", "%252F"},
      {"\xC3\xA4", "%C3%A4"},          // UTF-8 "ä"
      {"\xE4", "%E4"},                 // Latin-1 "ä"
      {std::string("a\0b", 3), "a%00b"},
      {"\r\n", "%0D%0A"},
  };
  for (const auto& c : cases) EXPECT_EQ(kube::query_escape(c.in), c.out) << c.in;
}

// The unreserved set does not follow the process locale, which the desktop
// toolkit takes from the environment.
TEST(KubeQuery, HighBytesAreEscapedUnderAnyLocale) {
  const char* before = std::setlocale(LC_CTYPE, nullptr);
  std::string saved = before ? before : "C";
  for (const char* loc : {"C", "C.UTF-8", "de_DE.ISO-8859-1", "en_US.ISO-8859-1"}) {
    if (!std::setlocale(LC_CTYPE, loc)) continue;
    for (int b = 0x80; b <= 0xFF; ++b) {
      std::string in(1, static_cast<char>(b));
      EXPECT_EQ(kube::query_escape(in).front(), '%') << loc << " byte " << b;
    }
  }
  std::setlocale(LC_CTYPE, saved.c_str());
}

TEST(KubeQuery, BuildsOneParameterAtATime) {
  kube::Query q;
  EXPECT_EQ(q.text, "");
  q.add("labelSelector", "app=web,tier in (a,b)");
  q.add("limit", "500");
  EXPECT_EQ(q.text, "?labelSelector=app%3Dweb%2Ctier%20in%20%28a%2Cb%29&limit=500");
}
