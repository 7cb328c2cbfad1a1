#pragma once
// What the SSH session tests share: a bounded runner, options for a fixture server, a host-key
// check that accepts, and a login with a key file.
#include <chrono>
#include <string>

#include "platform/co_try.hpp"
#include "platform/runtime.hpp"
#include "platform/ssh/session.hpp"
#include "support/ssh_fixture.hpp"

namespace orvu_test::ssh_helpers {

namespace rt = platform::runtime;
namespace ssh = platform::ssh;
using platform::Result;

// Bounds every test's wait; a hang fails here instead of holding the suite.
constexpr auto kTestLimit = std::chrono::seconds(60);

template <class T>
Result<T> run(rt::Task<Result<T>> t) {
  rt::Runtime r(2);
  auto timed = rt::block_on(r.executor(), rt::timeout(kTestLimit, std::move(t)));
  if (!timed) return std::unexpected(timed.error());
  if (!*timed) return std::unexpected(platform::Error::make("test.timeout", {}, "the test's own limit passed"));
  return std::move(**timed);
}

inline ssh::Options options_for(const SshFixture& fx, const std::string& server) {
  ssh::Options o;
  o.host = "127.0.0.1";
  o.port = static_cast<std::uint16_t>(fx.port("SSH_" + server + "_PORT"));
  o.user = fx.get("SSH_USER");
  return o;
}

inline ssh::HostKeyCheck accept_any() {
  return [](const ssh::HostKey&) { return true; };
}

// Connects and authenticates with a key file.
inline rt::Task<Result<ssh::Session>> login(ssh::Options o, std::string key_file, std::string passphrase) {
  ORVU_CO_TRY(auto key, ssh::read_key_file(key_file, std::move(passphrase)));
  ORVU_CO_TRY(auto session, co_await ssh::Session::connect(std::move(o), accept_any()));
  ORVU_CO_CHECK(co_await session.authenticate(std::move(key)));
  co_return std::move(session);
}

// "accepted", or the login's error.
inline rt::Task<Result<std::string>> login_outcome(ssh::Options o, std::string key_file, std::string passphrase) {
  auto s = co_await login(std::move(o), std::move(key_file), std::move(passphrase));
  if (!s) co_return std::unexpected(s.error());
  co_return std::string("accepted");
}

}  // namespace orvu_test::ssh_helpers
