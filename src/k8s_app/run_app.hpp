#pragma once
// The executable's start: logging, the command table and dispatcher, the
// generated configuration and the desktop shell with its event loop.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "k8s_app/command_table.hpp"

namespace k8s_app {

// The exit code of every failed start.
inline constexpr int kStartFailedExit = 101;

// The generated application configuration is built on a thread of its own so
// that building it can never exhaust the main thread's stack.
inline constexpr std::size_t kContextThreadStack = 8u * 1024 * 1024;

struct LargeStackFailure {
  enum class Kind { Spawn, Threw } kind;
  std::string text;  // the system's text for Spawn, the exception's for Threw
};
// Runs `fn` on a new thread with a stack of `stack_bytes` and waits for it.
std::expected<void, LargeStackFailure> run_on_large_stack(std::size_t stack_bytes, std::function<void()> fn);

// The line a failed context thread ends the start with (exit code 101).
std::string context_thread_failure(const LargeStackFailure& f);

// Builds a value (the generated application configuration) on the context
// thread and hands it back to the caller's thread.
template <class T>
std::expected<T, LargeStackFailure> build_on_context_thread(std::function<T()> build) {
  std::optional<T> out;
  auto r = run_on_large_stack(kContextThreadStack, [&] { out.emplace(build()); });
  if (!r) return std::unexpected(std::move(r).error());
  return std::move(*out);
}

// The fatal line of a failed setup hook ("Failed to setup app: " + text).
std::string setup_failure(std::string_view text);

// Every command of every module.
std::shared_ptr<CommandTable> build_command_table();

struct RunOptions {
  bool serve = false;  // the loopback server instead of a window
  std::uint16_t port = 0;
  bool test_commands = false;     // the bridge's test-only commands and dialog answers
  std::vector<std::string> argv;  // replayed on restart
};

// The whole start; returns the process's exit code.
int run_app(const RunOptions& options);

}  // namespace k8s_app
