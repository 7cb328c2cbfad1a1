/*
 * Pins down the exact JSON text that passes between the page and the shell, and the policy string
 * sent with the page. Requests go through parse_invoke, which yields id, cmd and args or an error;
 * answers and channel messages are written as text and compared whole, so a changed member order
 * or added space fails here. The tests share no state and need no running shell.
 */
#include "platform/shell/bridge_protocol.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>


namespace platform::shell::protocol {
namespace {

namespace bj = boost::json;

TEST(BridgeProtocol, ReadsInvokeMessages) {
  auto m = parse_invoke(R"({"id":7,"cmd":"list_contexts","args":{"a":1}})");
  ASSERT_TRUE(m) << m.error().describe();
  EXPECT_EQ(m->id, 7u);
  EXPECT_EQ(m->cmd, "list_contexts");
  EXPECT_EQ(bj::serialize(m->args), R"({"a":1})");
  // Absent or null arguments are an empty object.
  EXPECT_EQ(bj::serialize(parse_invoke(R"({"id":1,"cmd":"x"})")->args), "{}");
  EXPECT_EQ(bj::serialize(parse_invoke(R"({"id":1,"cmd":"x","args":null})")->args), "{}");
  // 2^53 - 1, the largest integer up to which a JavaScript number is exact; one more is refused in
  // the next test.
  EXPECT_EQ(parse_invoke(R"({"id":9007199254740991,"cmd":"x"})")->id, kMaxId);
}

TEST(BridgeProtocol, RefusesMalformedMessages) {
  for (const char* text : {"", "not json", "[1,2]", R"({"cmd":"x"})", R"({"id":-1,"cmd":"x"})",
                           R"({"id":1.5,"cmd":"x"})", R"({"id":"1","cmd":"x"})", R"({"id":9007199254740992,"cmd":"x"})",
                           R"({"id":1})", R"({"id":1,"cmd":""})", R"({"id":1,"cmd":7})", R"({"id":1,"cmd":"x"} trailing)"}) {
    auto m = parse_invoke(text);
    // Must stop here on success, since error() below may only be read from a failed result.
    ASSERT_FALSE(m) << text;
    EXPECT_EQ(m.error().key, "bridge.malformed") << text;
  }
}

TEST(BridgeProtocol, WritesAnswersAndCallbacks) {
  EXPECT_EQ(answer_ok(3, bj::value{{"a", true}}), R"({"id":3,"ok":{"a":true}})");
  // A null result still writes the "ok" member, which tells it apart from an "err" answer.
  EXPECT_EQ(answer_ok(4, nullptr), R"({"id":4,"ok":null})");
  EXPECT_EQ(answer_err(5, "Command x not found \"q\""), R"({"id":5,"err":"Command x not found \"q\""})");
  EXPECT_EQ(channel_message(9, 0, bj::value("m")), R"({"cb":9,"payload":{"index":0,"message":"m"}})");
  EXPECT_EQ(channel_end(9, 12), R"({"cb":9,"payload":{"index":12,"end":true}})");
  // Each writer's output reads back as JSON.
  EXPECT_NO_THROW(bj::parse(callback(1, bj::value{{"event", "e"}})));
}

TEST(BridgeProtocol, ChannelArguments) {
  EXPECT_EQ(parse_channel_arg("__CHANNEL__:42"), 42u);
  EXPECT_EQ(parse_channel_arg(channel_arg(9007199254740991ull)), 9007199254740991ull);
  // The prefix is case-sensitive and only digits may follow, so even a trailing space fails. The
  // last value exceeds 64 bits and must be refused, not wrapped.
  for (const char* bad : {"__CHANNEL__:", "__CHANNEL__:x", "__CHANNEL__:-1", "__CHANNEL__:1 ", "__channel__:1",
                          "42", "__CHANNEL__:9007199254740992", "__CHANNEL__:99999999999999999999"})
    EXPECT_FALSE(parse_channel_arg(bad).has_value()) << bad;
}

TEST(BridgeProtocol, ContentSecurityPolicyIsExactlyTheAgreedOne) {
  EXPECT_EQ(content_security_policy(24817),
            "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
            "font-src 'self' data:; connect-src 'self' ws://127.0.0.1:24817; base-uri 'none'; form-action 'none'; "
            "object-src 'none'; frame-src 'none'; frame-ancestors 'none'");
  // The window has no WebSocket to allow.
  EXPECT_EQ(content_security_policy(std::nullopt).find("ws:"), std::string::npos);
  // Matching through the next directive shows that nothing follows 'self' when there is no port.
  EXPECT_NE(content_security_policy(std::nullopt).find("connect-src 'self'; base-uri"), std::string::npos);
  // The window's policy too keeps frames out: a framed document could call
  // the bridge as if it were the page.
  EXPECT_NE(content_security_policy(std::nullopt).find("; frame-src 'none';"), std::string::npos);
}

}  // namespace
}  // namespace platform::shell::protocol
