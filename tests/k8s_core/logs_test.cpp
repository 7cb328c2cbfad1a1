// Log streams without a cluster: cutting bytes into lines, batching them per
// tick, and the admission rules of the registry (joining, the limit, closing). The
// registry's client points at a closed local port, so every stream fails to
// open and stays registered until closed, as a failed stream does.
#include "k8s_core/logs.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <string>
#include <vector>

#include "orvu_transport/catalog.hpp"
#include "platform/runtime.hpp"

namespace k8s_core {
namespace {

namespace rt = platform::runtime;
using orvu_transport::CatalogLanguage;
using orvu_transport::Language;

std::vector<std::string> cut(const std::vector<std::string>& pieces) {
  LogLineCutter cutter;
  std::vector<std::string> out;
  for (const auto& p : pieces) cutter.feed(p, out);
  if (auto last = cutter.finish()) out.push_back(std::move(*last));
  return out;
}

TEST(LogLineCutter, Cases) {
  const std::string big(kLogLineLimit, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases{
      {"CR LF ends a line, a CR before CR LF stays", {"a\r\nb\r\r\n"}, {"a", "b\r"}},
      {"a lone CR stays in the text", {"x\ry\n"}, {"x\ry"}},
      {"a line split over pieces", {"he", "llo\nwor", "ld\n"}, {"hello", "world"}},
      {"CR and LF in different pieces", {"a\r", "\n"}, {"a"}},
      {"the last line without LF", {"one\ntwo"}, {"one", "two"}},
      {"empty lines are lines, an empty rest is none", {"\n\n"}, {"", ""}},
      {"invalid UTF-8 becomes U+FFFD", {"ok\n", "b\xff" "d\n", "after\n"}, {"ok", "b\xEF\xBF\xBD" "d", "after"}},
      {"a character split over pieces stays whole", {"\xC3", "\xA4\n"}, {"\xC3\xA4"}},
      {"a partial line reaching the limit is a line", {big, "y\n"}, {big, "y"}},
      {"a line over the limit in one piece", {big + "zz\n"}, {big, "zz"}},
  };
  for (const auto& c : cases) EXPECT_EQ(cut(c.pieces), c.lines) << c.name;
}

platform::kube::Client closed_port_client() {
  platform::kube::ClientConfig c;
  c.server = "https://127.0.0.1:9";
  auto client = platform::kube::Client::create(rt::executor(), c);
  EXPECT_TRUE(client) << client.error().describe();
  return *client;
}

// Between two ticks the stream task hands the batcher every read's lines;
// at a tick it flushes. Each case: the reads of each tick (line counts), the
// stream's active flag, the batches the viewer gets per tick, and the ring
// after the last tick.
TEST(LogBatcher, Cases) {
  struct Case {
    const char* name;
    bool active;
    std::vector<std::vector<std::size_t>> ticks;  // per tick, the lines of each read
    std::vector<std::vector<std::size_t>> batches;  // per tick, the sizes of the batches received
    std::size_t ring_size;
    std::uint64_t ring_first;
  };
  const std::vector<Case> cases{
      {"250 lines between two ticks: one batch", true, {{100, 100, 50}}, {{250}}, 250, 1},
      {"no lines: no batch", true, {{}, {3}, {}}, {{}, {3}, {}}, 3, 1},
      {"10,001 lines to a viewer that keeps up", true, {{4000}, {4000}, {2001}}, {{4000}, {4000}, {2001}}, 10000, 2},
      {"inactive: no batches while the ring grows", false, {{3000}, {3000, 1000}, {6000}}, {{}, {}, {}}, 10000, 3001},
      {"one tick larger than the ring", true, {{12000}}, {{12000}}, 10000, 2001},
      {"a large tick after kept ones", true, {{3000}, {2000}, {9000, 500}}, {{3000}, {2000}, {9500}}, 10000, 4501},
  };
  for (const auto& c : cases) {
    LogStream stream;
    stream.set_active(c.active);
    auto viewer = stream.subscribe_batches();
    LogBatcher batcher(stream);
    std::uint64_t next_seq = 1, written = 0;
    std::vector<std::size_t> ring_sizes;
    for (std::size_t t = 0; t < c.ticks.size(); ++t) {
      for (auto n : c.ticks[t]) {
        std::vector<std::string> texts;
        for (std::size_t i = 0; i < n; ++i) texts.push_back("line " + std::to_string(++written));
        batcher.add(std::move(texts));
      }
      ring_sizes.push_back(stream.ring().size());
      batcher.flush();
      std::vector<std::size_t> got;
      while (true) {
        auto b = viewer.try_recv();
        if (!b) break;
        got.push_back((*b)->size());
        // Every delivered line in order, numbered from 1, its text unchanged.
        for (const auto& line : **b) {
          EXPECT_EQ(line.seq, next_seq) << c.name;
          EXPECT_EQ(line.text, "line " + std::to_string(next_seq)) << c.name;
          ++next_seq;
        }
      }
      EXPECT_EQ(got, c.batches[t]) << c.name << ", tick " << t;
    }
    EXPECT_EQ(batcher.lines(), written) << c.name;
    const auto ring = stream.ring();
    // The ring written straight to text reads back as the ring.
    EXPECT_EQ(boost::json::parse(stream.ring_json()), to_json(ring)) << c.name;
    ASSERT_EQ(ring.size(), c.ring_size) << c.name;
    EXPECT_EQ(ring.front().seq, c.ring_first) << c.name;
    EXPECT_EQ(ring.back().seq, written) << c.name;
    // The ring grew with every tick up to its bound, whether or not batches went out.
    for (std::size_t t = 1; t < ring_sizes.size(); ++t)
      EXPECT_TRUE(ring_sizes[t] > ring_sizes[t - 1] || ring_sizes[t] == kLogRingLines || c.ticks[t].empty())
          << c.name << ", tick " << t;
  }
}

// The texts written straight to JSON (a batch's "lines" message, the ring)
// read back as the same lines, whatever characters they hold.
TEST(LogLines, MessageTextReadsBackAsTheLines) {
  const std::vector<std::string> texts{
      "plain",
      "",
      "quote \" and backslash \\",
      "tab\tcr\rand \x01 \x1f \x7f",
      "ansi \x1b[31mred\x1b[0m",
      "umlaut \xC3\xA4 and U+FFFD \xEF\xBF\xBD",
      "</script>",
  };
  std::vector<LogLine> lines;
  for (const auto& t : texts) lines.push_back(LogLine{lines.size() + 18446744073709551000ull, t});
  const LogLines batch(lines);
  const auto& text = batch.message_text();
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text, batch.message_text()) << "the text is written once and shared";
  EXPECT_EQ(boost::json::parse(*text), (boost::json::object{{"kind", "lines"}, {"lines", to_json(lines)}}));
  EXPECT_EQ(boost::json::parse(*LogLines(std::vector<LogLine>{}).message_text()),
            (boost::json::object{{"kind", "lines"}, {"lines", boost::json::array{}}}));

  LogStream stream;
  EXPECT_EQ(stream.ring_json(), "[]");
  stream.remember(lines);
  EXPECT_EQ(boost::json::parse(stream.ring_json()), to_json(lines));
}

LogRequest req(std::string pod, bool follow = true) {
  LogRequest r;
  r.ns = "ns";
  r.pod = std::move(pod);
  r.follow = follow;
  return r;
}

// The admission's status once its stream settled (connecting is passed
// quickly: the port is closed).
LogStatus final_status(LogAdmission& a) {
  auto r = rt::block_on(rt::executor(), rt::timeout(std::chrono::seconds(30), [](LogAdmission* a) -> rt::Task<LogStatus> {
    while (true) {
      auto s = a->status_changes.borrow_and_update();
      if (s.is_final()) co_return s;
      if (!co_await a->status_changes.changed()) co_return a->status_changes.borrow();
    }
  }(&a)));
  EXPECT_TRUE(r && *r) << "the stream did not settle";
  return r && *r ? **r : LogStatus{};
}

TEST(LogRegistry, JoinsOnlyAnEqualFollowedKey) {
  LogRegistry reg(closed_port_client(), rt::executor(), "ctx");
  auto first = reg.admit(req("p"));
  EXPECT_EQ(first.id, 1u);
  struct Case {
    const char* name;
    LogRequest request;
    bool joins;
  };
  auto with = [](auto change) {
    LogRequest r = req("p");
    change(r);
    return r;
  };
  const std::vector<Case> cases{
      {"only tailLines differs", with([](LogRequest& r) { r.tail_lines = 5; }), true},
      {"a container", with([](LogRequest& r) { r.container = "c"; }), false},
      {"previous", with([](LogRequest& r) { r.previous = true; }), false},
      {"timestamps", with([](LogRequest& r) { r.timestamps = true; }), false},
      {"not followed", with([](LogRequest& r) { r.follow = false; }), false},
      {"another pod", req("q"), false},
  };
  for (const auto& c : cases) {
    auto a = reg.admit(c.request);
    EXPECT_EQ(a.id == first.id, c.joins) << c.name << ": id " << a.id;
  }
  // Joined once: the first close leaves the stream, the second removes it.
  const std::size_t streams = reg.size();
  reg.close_session(first.id);
  EXPECT_NE(reg.find(first.id), nullptr);
  reg.close_session(first.id);
  EXPECT_EQ(reg.find(first.id), nullptr);
  EXPECT_EQ(reg.size(), streams - 1);
  // Closing again or closing 0 changes nothing; a new stream of the key gets a new id.
  reg.close_session(first.id);
  reg.close_session(0);
  EXPECT_EQ(reg.size(), streams - 1);
  EXPECT_EQ(reg.admit(req("p")).id, 1u + cases.size());
}

TEST(LogRegistry, TwentyStreamsThenRefusedButJoinsStillPossible) {
  const auto old = CatalogLanguage::get();
  CatalogLanguage::set(Language::German);
  LogRegistry reg(closed_port_client(), rt::executor(), "ctx");
  std::vector<LogAdmission> held;
  for (int i = 1; i <= 20; ++i) {
    held.push_back(reg.admit(req("p" + std::to_string(i))));
    EXPECT_EQ(held.back().id, static_cast<std::uint64_t>(i));
  }
  // A failed stream keeps its place.
  EXPECT_EQ(final_status(held.front()).state, LogStatus::State::Failed);
  auto refused = reg.admit(req("p21"));
  EXPECT_EQ(refused.id, 0u);
  EXPECT_EQ(refused.status,
            LogStatus::failed("Zu viele offene Log-Streams (20). Schließe einen anderen Log-Tab."));
  EXPECT_TRUE(refused.status_changes.is_closed());
  EXPECT_EQ(reg.size(), 20u);
  // Joining is not counted, whatever the stream's status.
  auto joined = reg.admit(req("p1"));
  EXPECT_EQ(joined.id, 1u);
  EXPECT_EQ(joined.status.state, LogStatus::State::Failed);
  // The refusal took no id.
  reg.close_session(20);
  EXPECT_EQ(reg.admit(req("p22")).id, 21u);
  CatalogLanguage::set(old);
}

TEST(LogRegistry, CloseEndsEveryStreamAndRefusesLaterOnes) {
  const auto old = CatalogLanguage::get();
  CatalogLanguage::set(Language::German);
  LogRegistry reg(closed_port_client(), rt::executor(), "ctx");
  auto a = reg.admit(req("p"));
  auto stream = reg.find(a.id);
  ASSERT_NE(stream, nullptr);
  reg.close();
  EXPECT_EQ(reg.size(), 0u);
  EXPECT_TRUE(stream->status().is_final());
  EXPECT_TRUE(stream->cancel().is_cancelled());
  auto later = reg.admit(req("p"));
  EXPECT_EQ(later.id, 0u);
  EXPECT_EQ(later.status, LogStatus::failed("unbekannter Context: ctx"));
  CatalogLanguage::set(old);
}

}  // namespace
}  // namespace k8s_core
