#include "k8s_app/run_app.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>

#include <fmt/format.h>

#include "k8s_app/app_commands.hpp"
#include "k8s_app/log_start.hpp"
#include "platform/log.hpp"
#include "platform/version.hpp"

namespace k8s_app {

namespace {

constexpr std::string_view kTarget = "k8s_app_lib::run";

struct ThreadJob {
  std::function<void()> fn;
  std::string error;  // what escaped fn, if anything
  bool threw = false;
};

void* thread_main(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  try {
    job->fn();
  } catch (const std::exception& e) {
    job->threw = true;
    job->error = e.what();
  } catch (...) {
    job->threw = true;
    job->error = "unknown exception";
  }
  return nullptr;
}

}  // namespace

std::expected<void, LargeStackFailure> run_on_large_stack(std::size_t stack_bytes, std::function<void()> fn) {
  ThreadJob job{std::move(fn), {}, false};
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0)
    return std::unexpected(LargeStackFailure{LargeStackFailure::Kind::Spawn, fmt::format("{} (os error {})", std::strerror(rc), rc)});
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t tid{};
  if (rc == 0) rc = pthread_create(&tid, &attr, &thread_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0)
    return std::unexpected(LargeStackFailure{LargeStackFailure::Kind::Spawn, fmt::format("{} (os error {})", std::strerror(rc), rc)});
  pthread_join(tid, nullptr);
  if (job.threw) return std::unexpected(LargeStackFailure{LargeStackFailure::Kind::Threw, std::move(job.error)});
  return {};
}

std::string context_thread_failure(const LargeStackFailure& f) {
  if (f.kind == LargeStackFailure::Kind::Spawn) return "unable to create thread with 8MiB stack: " + f.text;
  return "the generated context panicked during its creation: " + f.text;
}

std::string setup_failure(std::string_view text) { return "Failed to setup app: " + std::string(text); }

std::shared_ptr<CommandTable> build_command_table() {
  auto table = std::make_shared<CommandTable>();
  add_app_commands(*table);
  return table;
}

int run_app(int argc, char** argv) {
  (void)argc;
  (void)argv;
  // 1-3: colour, filter and the stdout writer, before anything logs.
  start_logging();
  LOG_DEBUG(kTarget, "starting", {"version", platform::kVersion}, {"pid", ::getpid()});

  auto table = build_command_table();
  LOG_DEBUG(kTarget, "command table ready", {"commands", table->size()});

  // The generated application configuration, the shell with its plugins and
  // hooks, and the event loop join here once the desktop shell exists in this
  // build; until then the start ends as a failed shell start.
  std::fputs("the desktop shell failed to start: no desktop shell backend in this build\n", stderr);
  return kStartFailedExit;
}

}  // namespace k8s_app
