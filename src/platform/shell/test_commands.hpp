#pragma once
// Commands that exist only for the bridge's own tests and benchmarks, and
// only when the program runs with --test-commands (never by default): echo,
// a log line from the page, failures, streams, broadcast events, large and slow answers, a lost reply,
// and the queue of dialog answers.
#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/shell/plugins.hpp"
#include "platform/shell/shell.hpp"

namespace platform::shell {

// A managed state, to show that commands reach states by type.
struct TestCallCounter {
  std::atomic<std::uint64_t> calls{0};
};

// Handles the test_* commands and passes every other call to `next` (if any).
// Registers TestCallCounter as a managed state.
Shell::CommandHandler test_command_handler(Shell& shell, std::shared_ptr<BrowserDialogs> dialogs,
                                           Shell::CommandHandler next);

}  // namespace platform::shell
