/*
 * Turns one context of a parsed kubeconfig into a ClientConfig, and runs exec credential plugins
 * to obtain a credential. client_config follows context, cluster and user by name, loads
 * certificate files into memory and copies the plugin's settings without starting it.
 * run_exec_plugin later takes those settings, starts the command, collects its output under a
 * deadline, reaps it and passes the output to parse_exec_credential. The apiVersion accepted
 * during configuration is the one the plugin's answer must repeat. Failures are returned as
 * values: "kube.config" from the first step, "kube.execPlugin" or "http.cancelled" from the
 * plugin's run.
 */
#include "platform/kube/client_config.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "platform/co_try.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"

extern char** environ;

namespace platform::kube {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

constexpr std::string_view kLog = "platform::kube";
// A plugin's answer is a small JSON document; more is a broken plugin.
constexpr std::size_t kMaxPluginOutput = std::size_t{1} << 20;
// Enough of a failing plugin's error output to explain the failure.
constexpr std::size_t kMaxPluginStderr = std::size_t{16} << 10;
// How often the plugin's exit is polled once its output has ended.
constexpr std::chrono::milliseconds kExitPoll{10};

// The message goes in twice, as a parameter and as the detail, so both readers of the parameters
// and error_text get the same words.
std::unexpected<Error> config_error(std::string_view context, std::string msg) {
  return fail("kube.config", {{"context", std::string(context)}, {"message", msg}}, msg);
}

// The content is read once, byte for byte, so a later change of the file is not seen by a
// configuration already built. `what` only words the error. An empty file yields an empty string,
// not an error.
Result<std::string> read_file(std::string_view what, const std::string& path, std::string_view context) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return config_error(context, fmt::format("cannot read {} \"{}\": {}", what, path, std::strerror(errno)));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// The name is copied because getenv needs a terminated string, which a string_view does not
// promise. A variable that is set but empty gives an empty string, not nullopt.
std::optional<std::string> process_env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

Result<ClientConfig> client_config(const Kubeconfig& kc, std::string_view context_name, const EnvLookup& env) {
  // An explicit name wins over the kubeconfig's current context. If both are empty, there is
  // nothing to look up and the error carries an empty context.
  std::string name(context_name.empty() ? std::string_view(kc.current_context) : context_name);
  if (name.empty()) return config_error(name, "the kubeconfig names no current context");
  const Context* ctx = kc.context(name);
  if (!ctx) return config_error(name, fmt::format("context \"{}\" not found in the kubeconfig", name));
  const Cluster* cluster = kc.cluster(ctx->cluster);
  if (!cluster)
    return config_error(name, fmt::format("cluster \"{}\" of context \"{}\" not found in the kubeconfig", ctx->cluster,
                                          name));
  ClientConfig c;
  c.context_name = name;
  c.cluster_name = ctx->cluster;
  c.user_name = ctx->user;
  if (!ctx->namespace_.empty()) c.default_namespace = ctx->namespace_;
  if (cluster->server.empty()) return config_error(name, fmt::format("cluster \"{}\" has no server", ctx->cluster));
  auto url = http::parse_url(cluster->server);
  if (!url) return config_error(name, url.error().detail);
  if (url->scheme != "https" && url->scheme != "http")
    return config_error(name, fmt::format("server \"{}\" must be an https or http address",
                                              http::redact_userinfo(cluster->server)));
  c.server = cluster->server;

  // Trust.
  if (cluster->certificate_authority_data) {
    // Inline data wins over the file, which is then not even opened, so a stale path beside inline
    // data does no harm.
    c.tls.ca_pem = *cluster->certificate_authority_data;
  } else if (cluster->certificate_authority && !cluster->certificate_authority->empty()) {
    ORVU_TRY(c.tls.ca_pem, read_file("certificate authority file", *cluster->certificate_authority, name));
  }
  if (cluster->insecure_skip_tls_verify) {
    // This check has to follow the loading above: ca_pem is set by then whether the authority came
    // inline or from a file, so one test covers both.
    if (c.tls.ca_pem)
      return config_error(name, fmt::format("context \"{}\": insecure-skip-tls-verify cannot be combined with a "
                                            "certificate authority",
                                            name));
    c.tls.insecure_skip_verify = true;
    LOG_WARN(kLog, "TLS verification of the API server is switched off (insecure-skip-tls-verify)",
             {"context", name}, {"server", http::redact_userinfo(cluster->server)});
  }
  c.tls.server_name = cluster->tls_server_name;

  // Proxy.
  std::string proxy = cluster->proxy_url;
  // The cluster's own proxy comes first, then HTTPS_PROXY, then https_proxy. An empty value counts
  // as unset, so HTTPS_PROXY="" still lets https_proxy apply.
  if (proxy.empty()) proxy = env("HTTPS_PROXY").value_or("");
  if (proxy.empty()) proxy = env("https_proxy").value_or("");
  if (!proxy.empty()) {
    // Parsed only to report an unusable address early, with the context's name; the result is
    // dropped and the original text is stored. Whether the scheme is supported is decided in
    // Client::create.
    auto pu = http::parse_url(proxy);
    if (!pu) return config_error(name, fmt::format("proxy address unusable: {}", pu.error().detail));
    c.proxy_url = proxy;
  }

  // Credentials.
  if (!ctx->user.empty()) {
    // A context without a user is valid and gets no credentials, but a user that is named and
    // missing is an error.
    const User* user = kc.user(ctx->user);
    if (!user)
      return config_error(name,
                          fmt::format("user \"{}\" of context \"{}\" not found in the kubeconfig", ctx->user, name));
    if (user->auth_provider)
      return config_error(name, fmt::format("context \"{}\": the auth-provider \"{}\" of user \"{}\" is not "
                                            "supported; use an exec credential plugin instead",
                                            name, *user->auth_provider, ctx->user));
    // Certificate and key are each resolved on their own, inline data before file, so an inline
    // certificate may be paired with a key file.
    if (user->client_certificate_data) {
      c.tls.client_cert_pem = *user->client_certificate_data;
    } else if (user->client_certificate && !user->client_certificate->empty()) {
      ORVU_TRY(c.tls.client_cert_pem, read_file("client certificate file", *user->client_certificate, name));
    }
    if (user->client_key_data) {
      c.tls.client_key_pem = *user->client_key_data;
    } else if (user->client_key && !user->client_key->empty()) {
      ORVU_TRY(c.tls.client_key_pem, read_file("client key file", *user->client_key, name));
    }
    // Empty values are treated as absent. A token and a token file may both end up set; no
    // precedence between them is decided here.
    if (user->token && !user->token->empty()) c.token = user->token;
    if (user->token_file && !user->token_file->empty()) c.token_file = user->token_file;
    c.username = user->username;
    c.password = user->password;
    if (user->exec) {
      const auto& e = *user->exec;
      if (e.command.empty()) return config_error(name, fmt::format("exec plugin of user \"{}\" has no command", ctx->user));
      if (e.api_version != "client.authentication.k8s.io/v1" && e.api_version != "client.authentication.k8s.io/v1beta1")
        return config_error(name, fmt::format("exec plugin of user \"{}\": apiVersion \"{}\" is not supported",
                                              ctx->user, e.api_version));
      // An absent mode is accepted. "Always" passes too, so the configuration still loads;
      // run_plugin_process refuses it when a credential is needed.
      if (!e.interactive_mode.empty() && e.interactive_mode != "Never" && e.interactive_mode != "IfAvailable" &&
          e.interactive_mode != "Always")
        return config_error(name, fmt::format("exec plugin of user \"{}\": invalid interactiveMode \"{}\"", ctx->user,
                                              e.interactive_mode));
      c.exec = e;
      if (e.provide_cluster_info) {
        bj::object cl;
        cl["server"] = cluster->server;
        if (!cluster->tls_server_name.empty()) cl["tls-server-name"] = cluster->tls_server_name;
        if (cluster->insecure_skip_tls_verify) cl["insecure-skip-tls-verify"] = true;
        // Taken from the loaded PEM, not from the kubeconfig fields, so an authority given as a
        // file also reaches the plugin as inline base64 data.
        if (c.tls.ca_pem) cl["certificate-authority-data"] = crypto::base64_encode(*c.tls.ca_pem);
        // Only the kubeconfig's proxy is passed on, not one picked up from the environment above.
        if (!cluster->proxy_url.empty()) cl["proxy-url"] = cluster->proxy_url;
        if (auto it = cluster->extensions.find("client.authentication.k8s.io/exec"); it != cluster->extensions.end())
          cl["config"] = it->value();
        c.exec_cluster = std::move(cl);
      }
    }
  }
  return c;
}

// ---- Exec credential plugins ----------------------------------------------------

namespace {

// RFC 3339 time stamp ("2024-01-02T03:04:05Z", fractions and offsets allowed).
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view s) {
  std::tm tm{};
  int y, mo, d, h, mi, sec;
  char t;
  int consumed = 0;
  std::string str(s);
  // %n stores the characters read and is not counted in the result, hence 7. For
  // "2024-01-02T03:04:05Z" consumed is 19, the index of the 'Z'.
  if (std::sscanf(str.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &y, &mo, &d, &t, &h, &mi, &sec, &consumed) != 7)
    return std::nullopt;
  if (t != 'T' && t != 't' && t != ' ') return std::nullopt;
  std::size_t i = static_cast<std::size_t>(consumed);
  // Fractions are skipped, so 05.9 counts as 05: the expiry may come out up to a second early, not
  // late.
  if (i < str.size() && str[i] == '.') {
    ++i;
    while (i < str.size() && std::isdigit(static_cast<unsigned char>(str[i]))) ++i;
  }
  long offset = 0;
  if (i < str.size() && (str[i] == 'Z' || str[i] == 'z')) {
    // A numeric offset must be exactly the last six characters, as in "+02:00".
    ++i;
  } else if (i + 6 == str.size() && (str[i] == '+' || str[i] == '-')) {
    int oh, om;
    if (std::sscanf(str.c_str() + i + 1, "%2d:%2d", &oh, &om) != 2) return std::nullopt;
    // The offset is local time minus UTC and is subtracted at the end. "2024-01-02T03:04:05+02:00"
    // gives 7200 seconds, and so 01:04:05 UTC.
    offset = (oh * 3600L + om * 60L) * (str[i] == '+' ? 1 : -1);
    i += 6;
  } else {
    return std::nullopt;
  }
  // Rejects text after the zone, such as "Z" followed by more characters.
  if (i != str.size()) return std::nullopt;
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC; mktime would shift them by the machine's own time zone.
  time_t tt = timegm(&tm);
  return std::chrono::system_clock::from_time_t(tt - offset);
}

}  // namespace

// Accepts an answer only if kind and apiVersion match and it holds a token, a certificate with its
// key, or both. The bare reason goes into the "message" parameter, which run_plugin_process puts
// into its own error.
Result<ExecCredential> parse_exec_credential(std::string_view output, std::string_view api_version) {
  auto bad = [&](std::string why) {
    return fail("kube.execPlugin", {{"message", why}}, "exec plugin returned an invalid credential: " + why);
  };
  auto doc = json::parse(output);
  if (!doc) return bad("output is not JSON (" + doc.error().detail + ")");
  if (!doc->is_object()) return bad("output is not a JSON object");
  const auto& o = doc->get_object();
  // A missing field and a field that is not a string both read as nullopt, so the comparisons
  // below reject either one.
  auto str = [&](const bj::object& obj, std::string_view k) -> std::optional<std::string> {
    auto it = obj.find(k);
    if (it == obj.end() || !it->value().is_string()) return std::nullopt;
    return std::string(it->value().get_string());
  };
  if (str(o, "kind") != "ExecCredential") return bad("kind is not ExecCredential");
  auto av = str(o, "apiVersion");
  if (av != std::string(api_version))
    return bad(fmt::format("apiVersion \"{}\" does not match the configured \"{}\"", av.value_or(""), api_version));
  auto sit = o.find("status");
  if (sit == o.end() || !sit->value().is_object()) return bad("status is missing");
  const auto& st = sit->value().get_object();
  ExecCredential c;
  c.token = str(st, "token");
  c.client_certificate_pem = str(st, "clientCertificateData");
  c.client_key_pem = str(st, "clientKeyData");
  // An empty token must become absent before the check for a usable credential, or a status with
  // nothing but "" would pass it.
  if (c.token && c.token->empty()) c.token.reset();
  // A bearer token travels in an HTTP header line, which a line break would cut short. The cast
  // matters: where char is signed, bytes from 0x80 up would be negative and be refused as control
  // characters.
  if (c.token)
    for (char ch : *c.token)
      if (static_cast<unsigned char>(ch) < 0x20 || ch == '\x7f') return bad("the token contains a control character");
  if (c.client_certificate_pem.has_value() != c.client_key_pem.has_value())
    return bad("clientCertificateData and clientKeyData must come together");
  if (!c.token && !c.client_certificate_pem) return bad("status has neither token nor client certificate");
  // Without a time stamp, expires stays empty. One that cannot be read fails the whole answer, so
  // a credential is not mistaken for one without an expiry.
  if (auto ts = str(st, "expirationTimestamp")) {
    c.expires = parse_rfc3339(*ts);
    if (!c.expires) return bad(fmt::format("expirationTimestamp \"{}\" is not an RFC 3339 time", *ts));
  }
  return c;
}

namespace {

// The "message" parameter holds the plain reason, while the detail adds command, user and the
// install hint after a blank line.
std::unexpected<Error> plugin_error(const ExecConfig& e, const std::string& user, std::string message) {
  std::string detail = fmt::format("exec credential plugin `{}` of user \"{}\" failed: {}", e.command, user, message);
  if (!e.install_hint.empty()) detail += "\n\n" + e.install_hint;
  return fail("kube.execPlugin", {{"command", e.command}, {"message", message}}, detail);
}

// Reads until end of file or another read error, and returns what was kept in either case. The
// descriptor and the flag are references and must outlive the coroutine.
asio::awaitable<std::string> read_all(asio::posix::stream_descriptor& fd, std::size_t limit, bool& overflow) {
  std::string out;
  std::vector<char> buf(8192);
  while (true) {
    auto [ec, n] = co_await fd.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    if (overflow) continue;  // drained so the plugin is not blocked, not kept
    // Exactly `limit` bytes still fit. With a limit of 16384, 12000 bytes held and 8192 read, 4384
    // are added, and the end is then moved back to a character boundary.
    if (out.size() + n > limit) {
      overflow = true;
      out.append(buf.data(), limit - out.size());
      out.resize(utf8::boundary_before(out, limit));  // never half a character
    } else {
      out.append(buf.data(), n);
    }
  }
  co_return out;
}

asio::awaitable<Result<ExecCredential>> run_plugin_process(ExecConfig e, bj::value cluster, std::string user,
                                                           std::chrono::milliseconds deadline);

}  // namespace

// Cancellation must not throw out of the plugin's run: the child has to be
// killed and reaped on every path. The flag belongs to the whole coroutine
// stack, so the caller's setting is restored afterwards.
asio::awaitable<Result<ExecCredential>> run_exec_plugin(ExecConfig e, bj::value cluster, std::string user,
                                                        std::chrono::milliseconds deadline) {
  bool throwing = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  auto r = co_await run_plugin_process(std::move(e), std::move(cluster), std::move(user), deadline);
  co_await asio::this_coro::throw_if_cancelled(throwing);
  co_return r;
}

namespace {

// Once the child has started, nothing returns before the waitpid loop has ended; keep it so when
// adding steps, or the child is left unreaped. Only then are cancellation, timeout, exit status
// and output judged, in that order.
asio::awaitable<Result<ExecCredential>> run_plugin_process(ExecConfig e, bj::value cluster, std::string user,
                                                           std::chrono::milliseconds deadline) {
  if (e.interactive_mode == "Always")
    co_return plugin_error(e, user, "it requires an interactive terminal (interactiveMode Always), which this "
                                    "application does not have");
  // Environment: ours, the plugin's entries, and the exec info.
  bj::object info;
  info["apiVersion"] = e.api_version;
  info["kind"] = "ExecCredential";
  bj::object spec;
  // Matches the child's standard input, which is /dev/null.
  spec["interactive"] = false;
  if (e.provide_cluster_info && !cluster.is_null()) spec["cluster"] = cluster;
  info["spec"] = std::move(spec);
  std::vector<std::string> env_strings;
  // Inherited entries that are set again below are left out, because a lookup in an environment
  // with duplicates usually finds the first one. For "PATH=/bin" the key is "PATH"; an entry
  // without '=' is compared whole.
  auto overridden = [&](std::string_view entry) {
    auto eq = entry.find('=');
    std::string_view key = entry.substr(0, eq);
    if (key == "KUBERNETES_EXEC_INFO") return true;
    for (const auto& [k, v] : e.env)
      if (k == key) return true;
    return false;
  };
  for (char** p = environ; p && *p; ++p)
    if (!overridden(*p)) env_strings.emplace_back(*p);
  for (const auto& [k, v] : e.env) env_strings.push_back(k + "=" + v);
  env_strings.push_back("KUBERNETES_EXEC_INFO=" + json::compact(info));
  // envp points into env_strings, so that vector must be complete by now: a later push_back could
  // move the strings and leave the pointers dangling. The same holds for argv and argv_strings.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings{e.command};
  argv_strings.insert(argv_strings.end(), e.args.begin(), e.args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // O_CLOEXEC keeps the pipe ends out of other processes started meanwhile, whose open write end
  // would hold back end of file. The copies made by dup2 lack the flag, so the plugin keeps its
  // descriptors 1 and 2.
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) co_return plugin_error(e, user, std::strerror(errno));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    co_return plugin_error(e, user, std::strerror(errno));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // A plugin that tries to read input gets end of file at once instead of waiting for someone to
  // type.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  pid_t pid = -1;
  // posix_spawnp returns the error number instead of setting errno, so rc is what the messages
  // below use.
  int rc = ::posix_spawnp(&pid, e.command.c_str(), &fa, nullptr, argv.data(), envp.data());
  // The parent's write ends have to be closed after the spawn, on failure as well; while they are
  // open, the reads would not reach end of file.
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    if (rc == ENOENT)
      co_return plugin_error(e, user, fmt::format("executable `{}` not found in PATH (No such file or directory)",
                                                  e.command));
    co_return plugin_error(e, user, fmt::format("cannot start it: {}", std::strerror(rc)));
  }
  auto ex = co_await asio::this_coro::executor;
  // One fixed point on the steady clock limits reading and waiting together, so the two phases do
  // not each get the full deadline.
  auto give_up_at = std::chrono::steady_clock::now() + deadline;
  // The descriptors own the read ends from here on and close them when the coroutine ends.
  asio::posix::stream_descriptor out(ex, out_pipe[0]), err(ex, err_pipe[0]);
  bool out_over = false, err_over = false;
  using namespace asio::experimental::awaitable_operators;
  std::string stdout_text, stderr_text;
  bool expired = false;
  // An exception from the reads or the timer must not leave the function while the child is
  // unreaped. The loop below checks time and cancellation for itself.
  try {
    asio::steady_timer limit(ex, give_up_at);
    // Both pipes are read at the same time: a plugin blocked on a full error pipe would otherwise
    // not finish its output. Index 0 means both reads ended; if the timer wins, the reads are
    // cancelled and the texts stay empty.
    auto done = co_await ((read_all(out, kMaxPluginOutput, out_over) && read_all(err, kMaxPluginStderr, err_over)) ||
                          limit.async_wait(asio::use_awaitable));
    if (done.index() == 0) std::tie(stdout_text, stderr_text) = std::get<0>(std::move(done));
  } catch (...) {
  }
  int status = 0;
  asio::steady_timer poll(ex);
  bool cancelled = false;
  while (true) {
    // WNOHANG with a short timer keeps the executor's thread free, where a blocking waitpid would
    // hold it. A child may still be running after it has closed its output.
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    // An error other than EINTR, such as ECHILD when the child has already been reaped elsewhere,
    // must end the loop too. status then stays 0 and the output decides.
    if (w == pid || (w < 0 && errno != EINTR)) break;
    // Killing does not leave the loop; the next rounds collect the child. Since kill is called
    // only while waitpid has not yet reaped it, the pid cannot have passed to another process.
    if (!expired && !cancelled && std::chrono::steady_clock::now() >= give_up_at) {
      ::kill(pid, SIGKILL);
      expired = true;
    }
    // Covers a cancellation that arrived during the reads, which the poll timer's own error would
    // not show.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      ::kill(pid, SIGKILL);
      cancelled = true;
    }
    poll.expires_after(kExitPoll);
    auto [ec] = co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec && !cancelled) {
      ::kill(pid, SIGKILL);
      cancelled = true;
    }
  }
  // Checked before the timeout, so a run that was both cancelled and out of time counts as
  // cancelled.
  if (cancelled) co_return fail("http.cancelled", {}, "the exec credential plugin was cancelled");
  // Whole seconds are shown as such: 30000 gives "30 seconds", 1500 gives "1500 ms".
  if (expired)
    co_return plugin_error(e, user,
                           fmt::format("it did not finish within {} and was stopped",
                                       deadline.count() % 1000 == 0 ? fmt::format("{} seconds", deadline.count() / 1000)
                                                                    : fmt::format("{} ms", deadline.count())));
  auto trim = [](std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    return s;
  };
  // Judged before the size of the output, so a failing plugin is reported with its own error text.
  // Error output over its limit is merely cut, not an error.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string why = WIFEXITED(status) ? fmt::format("exit status {}", WEXITSTATUS(status))
                                        : fmt::format("killed by signal {}", WTERMSIG(status));
    // 127 is the shell's convention for a missing command, seen when the plugin is a script that
    // calls one.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) why += " (command not found)";
    auto text = trim(stderr_text);
    if (!text.empty()) why += ": " + text;
    co_return plugin_error(e, user, why);
  }
  // The kept text was cut at kMaxPluginOutput; parsing it would blame the JSON instead of the
  // size.
  if (out_over) co_return plugin_error(e, user, "its output is larger than 1 MiB");
  auto cred = parse_exec_credential(stdout_text, e.api_version);
  // Takes the bare reason, not the detail, so the message does not carry two introductions.
  if (!cred) co_return plugin_error(e, user, cred.error().param("message"));
  co_return std::move(*cred);
}

}  // namespace

}  // namespace platform::kube
