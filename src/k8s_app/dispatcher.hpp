#pragma once
// The one entry of every command call from the interface. The shell's command
// handler hands each invocation to invoke_dispatch on its main thread; a known
// name is answered exactly once, by the dispatcher (sync commands, on the
// calling thread) or by the runtime task it starts (async commands).
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "k8s_app/command_table.hpp"
#include "platform/error.hpp"
#include "platform/shell/shell.hpp"

namespace k8s_app {

// Turns a handler's failure into the one text the page shows: a message key
// through the catalogue in the current language.
using ErrorRenderer = std::function<std::string(const platform::Error&)>;

// The text of a failure: verbatim ones as they are, keyed ones rendered.
std::string failure_text(const platform::Error& e, const ErrorRenderer& render);

class Dispatcher {
 public:
  // `runtime` runs the async commands (the multi-threaded runtime's handle).
  Dispatcher(std::shared_ptr<const CommandTable> table, boost::asio::any_io_executor runtime, ErrorRenderer render);

  // True when the name is in the table: the call is then answered exactly
  // once, now (sync) or by the task started for it (async), and its
  // arguments have been taken. False: nothing was touched; the shell rejects
  // the call with its not-found text.
  bool invoke_dispatch(platform::shell::Invocation& inv) const;

  // The hook to install as the shell's command handler.
  static platform::shell::Shell::CommandHandler handler(std::shared_ptr<const Dispatcher> d);

  const CommandTable& table() const noexcept { return *table_; }

 private:
  std::shared_ptr<const CommandTable> table_;
  boost::asio::any_io_executor runtime_;
  std::shared_ptr<const ErrorRenderer> render_;
};

}  // namespace k8s_app
