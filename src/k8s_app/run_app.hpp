#pragma once
// The executable's start: logging, the command table and dispatcher, the
// generated configuration and the desktop shell with its event loop.
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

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

// Every command of every module.
std::shared_ptr<CommandTable> build_command_table();

// The whole start; returns the process's exit code.
int run_app(int argc, char** argv);

}  // namespace k8s_app
