/*
 * Checks three parts of the application's start: building a value on a thread with a large stack,
 * the texts made from start failures, and the log records written for page loads. The thread tests
 * look at the value or error handed back to the calling thread. The page-load test sets its
 * environment and starts logging inside a callable given to run_forked, then compares the output
 * lines that come back.
 */
#include "k8s_app/run_app.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "k8s_app/log_start.hpp"
#include "k8s_app/navigation.hpp"
#include "k8s_app/process_run.hpp"

namespace k8s_app {
namespace {

using namespace k8s_app::testing;

// Reads the attributes of the calling thread, so it has to run inside the callable under test;
// called from the test body it would measure the test's own stack.
std::size_t current_stack_size() {
  pthread_attr_t attr;
  pthread_getattr_np(pthread_self(), &attr);
  std::size_t size = 0;
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return size;
}

TEST(ContextThread, RunsOnAnEightMebibyteStackAndHandsTheValueBack) {
  auto r = build_on_context_thread<std::pair<std::size_t, std::thread::id>>(
      [] { return std::pair{current_stack_size(), std::this_thread::get_id()}; });
  ASSERT_TRUE(r.has_value());
  EXPECT_GE(r->first, kContextThreadStack);
  EXPECT_NE(r->second, std::this_thread::get_id());
}

TEST(ContextThread, AFailureInsideIsReportedNotThrown) {
  auto r = build_on_context_thread<int>([]() -> int { throw std::runtime_error("no window in the configuration"); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, LargeStackFailure::Kind::Threw);
  EXPECT_EQ(context_thread_failure(r.error()),
            "the generated context panicked during its creation: no window in the configuration");
  // A stack the system refuses (larger than the address space) fails the
  // spawn with the system's text.
  auto huge = run_on_large_stack(std::size_t{1} << 62, [] {});
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().kind, LargeStackFailure::Kind::Spawn);
  // The text names 8MiB although this call asked for 2^62 bytes: the size in the prefix does not
  // follow the request.
  EXPECT_TRUE(context_thread_failure(huge.error()).starts_with("unable to create thread with 8MiB stack: "));
  EXPECT_NE(huge.error().text.find("(os error "), std::string::npos);
  EXPECT_EQ(setup_failure("no configuration directory"), "Failed to setup app: no configuration directory");
}

TEST(PageLoadHook, WritesOneRecordPerPhaseWhenTheFilterPassesIt) {
  auto run = [](const char* filter) {
    return run_forked([&] {
             setenv("NO_COLOR", "1", 1);
             // A null filter removes the variable, so a value inherited from the caller's
             // environment cannot change the default run.
             if (filter) setenv(kLogFilterVar, filter, 1);
             else unsetenv(kLogFilterVar);
             start_logging();
             boost::asio::io_context io;
             platform::shell::Shell sh(io.get_executor());
             using Phase = platform::shell::PageLoad::Phase;
             log_navigation(sh, {"http://127.0.0.1:41234/?x=1", Phase::Started});
             log_navigation(sh, {"http://127.0.0.1:41234/?x=1", Phase::Finished});
           })
        .out_lines();
  };
  auto lines = run(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(" INFO frontend: WebView-Navigation url=http://127.0.0.1:41234/?x=1 event=Started"))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" INFO frontend: WebView-Navigation url=http://127.0.0.1:41234/?x=1 event=Finished"))
      << lines[1];
  // Both records are INFO from the target frontend: the first filter passes INFO but turns that
  // target off, the second stops at the level.
  EXPECT_TRUE(run("info,frontend=off").empty());
  EXPECT_TRUE(run("warn").empty());
}

}  // namespace
}  // namespace k8s_app
