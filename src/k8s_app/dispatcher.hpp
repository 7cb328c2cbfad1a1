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
#include "k8s_app/invocation.hpp"
#include "platform/error.hpp"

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

  // True when the name is in the table: the invocation has then been taken
  // (moved from) and its reply will be settled exactly once. False: the
  // invocation is left as it was, unanswered, for the shell to reject.
  bool invoke_dispatch(Invocation& inv) const;

  const CommandTable& table() const noexcept { return *table_; }

 private:
  std::shared_ptr<const CommandTable> table_;
  boost::asio::any_io_executor runtime_;
  std::shared_ptr<const ErrorRenderer> render_;
};

}  // namespace k8s_app
