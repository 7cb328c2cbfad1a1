/*
 * Drives the watch state machine by hand, with no server and no clock. Small builders make list
 * pages, watch events and failures; each goes into resume, and show turns the returned step into a
 * short text that a table row can state. A table runs on one machine from top to bottom, so a
 * row's expected text depends on the state that the rows above it left behind, above all the
 * resource version kept. After a step that ends in Retry, the tables feed Start again, and the
 * answer shows whether the machine lists anew or resumes its watch.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "platform/kube/watcher.hpp"

namespace w = platform::kube::watch;
namespace bj = boost::json;
using platform::Error;
using namespace std::chrono_literals;

namespace {

bj::value obj(std::string name, std::string rv) {
  return bj::object{{"metadata", bj::object{{"name", name}, {"resourceVersion", rv}}}};
}
bj::value page(std::vector<std::string> names, std::string rv, std::string cont = "") {
  bj::array items;
  // Items carry the version "x", never the page's own, so a watch opened from an item's version
  // would show up as Watch(x).
  for (auto& n : names) items.push_back(obj(n, "x"));
  bj::object meta{{"resourceVersion", rv}};
  // The key is absent on a last page, which is what sends the machine from listing to watching.
  if (!cont.empty()) meta["continue"] = cont;
  return bj::object{{"items", items}, {"metadata", meta}};
}
w::Input ev(std::string type, bj::value o) { return w::EventArrived{{std::move(type), std::move(o)}}; }
// An error that arrives as an event inside an open stream, with a numeric code in its object.
// http_status below builds the same kind of error as a failed request, where the code is a string
// parameter.
w::Input status_event(int code) {
  return ev("ERROR", bj::object{{"kind", "Status"}, {"code", code}, {"message", "too old resource version"}});
}
w::Input http_status(int code) {
  return w::RequestFailed{Error::make("kube.status", {{"code", std::to_string(code)}}, "status")};
}

// A compact picture of one step: emitted events, then "->" and the action.
std::string show(const w::Step& s) {
  // Each event adds a trailing space, so a step without events reads "-> Read" and one with two
  // reads "Page(1) Done -> Watch(11)".
  std::string out;
  for (const auto& e : s.events) {
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          // The tests must be constexpr: the lambda is compiled for each event type, and a member
          // such as x.objects does not exist on the others. An event type without a branch here
          // would print nothing.
          if constexpr (std::is_same_v<T, w::Init>) out += "Init ";
          if constexpr (std::is_same_v<T, w::InitPage>) out += "Page(" + std::to_string(x.objects.size()) + ") ";
          if constexpr (std::is_same_v<T, w::InitDone>) out += "Done ";
          if constexpr (std::is_same_v<T, w::Applied>)
            out += "Applied(" + std::string(x.object.at("metadata").at("name").as_string()) + ") ";
          if constexpr (std::is_same_v<T, w::Deleted>)
            out += "Deleted(" + std::string(x.object.at("metadata").at("name").as_string()) + ") ";
          if constexpr (std::is_same_v<T, w::Failed>) out += "Failed(" + std::string(w::class_name(x.error_class)) + ") ";
          if constexpr (std::is_same_v<T, w::Bookmark>) out += "Bookmark(" + x.resource_version + ") ";
        },
        e);
  }
  out += "-> ";
  std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        // Here too the branches must be constexpr, since only some actions carry a token or a
        // version.
        if constexpr (std::is_same_v<T, w::ListPage>) out += "List(" + a.continue_token + ")";
        if constexpr (std::is_same_v<T, w::OpenWatch>) out += "Watch(" + a.resource_version + ")";
        if constexpr (std::is_same_v<T, w::ReadNext>) out += "Read";
        if constexpr (std::is_same_v<T, w::AwaitRetry>) out += "Retry";
      },
      s.next);
  return out;
}

struct Row {
  w::Input in;
  std::string expect;
};

void run_table(const char* name, std::vector<Row> rows, bool report_bookmarks = false) {
  // One machine serves all rows, so they cannot be reordered or removed singly without changing
  // what later rows expect.
  w::Machine m(report_bookmarks);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Only the input is moved out of the row; its expected text is still read below.
    auto got = show(m.resume(std::move(rows[i].in)));
    EXPECT_EQ(got, rows[i].expect) << name << ", row " << i;
  }
}

}  // namespace

TEST(WatcherMachine, PagedListThenWatch) {
  // The watch starts from the last page's version, 11, not from the first page's 10. The bookmark
  // yields no event here but still moves the version, and the deletion moves it on to 21.
  run_table("paged list", {
                              {w::Start{}, "Init -> List()"},
                              {w::PageArrived{page({"a", "b"}, "10", "tok1")}, "Page(2) -> List(tok1)"},
                              {w::PageArrived{page({"c"}, "11")}, "Page(1) Done -> Watch(11)"},
                              {ev("ADDED", obj("d", "12")), "Applied(d) -> Read"},
                              {ev("MODIFIED", obj("d", "13")), "Applied(d) -> Read"},
                              {ev("BOOKMARK", obj("", "20")), "-> Read"},
                              {ev("DELETED", obj("d", "21")), "Deleted(d) -> Read"},
                              // Ended after events: resume from the last version seen, no error.
                              {w::StreamEnded{1s}, "-> Watch(21)"},
                              {w::StreamEnded{300s}, "-> Watch(21)"},
                          });
}

TEST(WatcherMachine, BookmarksReportedOnRequest) {
  // The final true turns bookmark events on. The version moves either way: after the bookmark at
  // 15 the stream reopens from 15, not from the list's 10.
  run_table("bookmarks reported",
            {
                {w::Start{}, "Init -> List()"},
                {w::PageArrived{page({"a"}, "10")}, "Page(1) Done -> Watch(10)"},
                {w::RequestFailed{Error::make("http.transport", {}, "connection reset")}, "Failed(transport) -> Retry"},
                // The resumed watch: no list, and its first bookmark says it is live.
                {w::Start{}, "-> Watch(10)"},
                {ev("BOOKMARK", obj("", "15")), "Bookmark(15) -> Read"},
                {w::StreamEnded{1s}, "-> Watch(15)"},
            },
            true);
}

TEST(WatcherMachine, ErrorClassesAndRetries) {
  // Expiry drops the kept version: Start lists again, although 6 had been seen.
  run_table("expired in stream", {
                                     {w::Start{}, "Init -> List()"},
                                     {w::PageArrived{page({"a"}, "5")}, "Page(1) Done -> Watch(5)"},
                                     {ev("ADDED", obj("b", "6")), "Applied(b) -> Read"},
                                     {status_event(410), "Failed(expired) -> Retry"},
                                     {w::Start{}, "Init -> List()"},
                                 });
  run_table("expired as HTTP status", {
                                          {w::Start{}, "Init -> List()"},
                                          {w::PageArrived{page({}, "5")}, "Page(0) Done -> Watch(5)"},
                                          {http_status(410), "Failed(expired) -> Retry"},
                                          {w::Start{}, "Init -> List()"},
                                      });
  // The continue token goes as well: the new list is List(), not List(t).
  run_table("expired continue token", {
                                          {w::Start{}, "Init -> List()"},
                                          {w::PageArrived{page({"a"}, "5", "t")}, "Page(1) -> List(t)"},
                                          {http_status(410), "Failed(expired) -> Retry"},
                                          {w::Start{}, "Init -> List()"},
                                      });
  // The watch resumes from 7, the version of the last event, rather than from the list's 5.
  run_table("transport during watch resumes the watch", {
      {w::Start{}, "Init -> List()"},
      {w::PageArrived{page({"a"}, "5")}, "Page(1) Done -> Watch(5)"},
      {ev("MODIFIED", obj("a", "7")), "Applied(a) -> Read"},
      {w::RequestFailed{Error::make("http.transport", {}, "reset")}, "Failed(transport) -> Retry"},
      {w::Start{}, "-> Watch(7)"},
  });
  // No list has completed, so there is no version to resume from.
  run_table("failure during the list lists again", {
      {w::Start{}, "Init -> List()"},
      {w::RequestFailed{Error::make("http.connect", {}, "refused")}, "Failed(transport) -> Retry"},
      {w::Start{}, "Init -> List()"},
  });
  // The class alone does not decide what Start does. Before the list is complete each of these
  // errors leads to a new list; once version 9 is held, 403 and 500 in the stream keep it and the
  // watch resumes.
  run_table("forbidden, unauthorized, server", {
      {w::Start{}, "Init -> List()"},
      {http_status(403), "Failed(forbidden) -> Retry"},
      {w::Start{}, "Init -> List()"},
      {http_status(401), "Failed(unauthorized) -> Retry"},
      {w::Start{}, "Init -> List()"},
      {http_status(500), "Failed(server) -> Retry"},
      {w::Start{}, "Init -> List()"},
      {w::PageArrived{page({"a"}, "9")}, "Page(1) Done -> Watch(9)"},
      {status_event(403), "Failed(forbidden) -> Retry"},
      {w::Start{}, "-> Watch(9)"},
      {status_event(500), "Failed(server) -> Retry"},
  });
  // 50 ms without an event counts as a failure, so a server that closes at once is not asked again
  // in a tight loop. The version survives.
  run_table("a watch ended at once without events backs off", {
      {w::Start{}, "Init -> List()"},
      {w::PageArrived{page({}, "3")}, "Page(0) Done -> Watch(3)"},
      {w::StreamEnded{50ms}, "Failed(ended) -> Retry"},
      {w::Start{}, "-> Watch(3)"},
  });
  // The page is still reported, but Done is not, since there is no version to open a watch from.
  run_table("a list without resourceVersion", {
      {w::Start{}, "Init -> List()"},
      {w::PageArrived{page({"a"}, "")}, "Page(1) Failed(server) -> Retry"},
      {w::Start{}, "Init -> List()"},
  });
  // An items field that is no array yields no page event at all. An unknown event type fails even
  // though its object is well formed.
  run_table("malformed answers", {
      {w::Start{}, "Init -> List()"},
      {w::PageArrived{bj::object{{"items", 5}}}, "Failed(server) -> Retry"},
      {w::Start{}, "Init -> List()"},
      {w::PageArrived{page({}, "4")}, "Page(0) Done -> Watch(4)"},
      {ev("SURPRISE", obj("a", "5")), "Failed(server) -> Retry"},
  });
}

TEST(WatcherMachine, ResourceVersionsAreOpaque) {
  // Versions are never compared: a "smaller" later version is still taken.
  w::Machine m;
  m.resume(w::Start{});
  m.resume(w::PageArrived{page({}, "900")});
  m.resume(ev("ADDED", obj("a", "1000")));
  m.resume(ev("MODIFIED", obj("a", "99")));
  EXPECT_EQ(m.resource_version(), "99");
  m.resume(ev("MODIFIED", obj("a", "opaque-token")));
  EXPECT_EQ(m.resource_version(), "opaque-token");
}
