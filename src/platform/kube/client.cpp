/*
 * Talks to a Kubernetes API server over HTTP: it builds resource paths and queries, sends them
 * with the user's credentials and turns the answers into JSON values, event streams or errors.
 * Client methods compose a request and hand it, with a shared pointer to their state, to one of
 * three senders: for whole answers, for streamed bodies and for upgraded connections. Each sender
 * asks for the Authorization value first and repeats the request at most once, when a 401 came
 * back and the credential may have been renewed. Credentials of exec plugins live in a registry
 * shared between clients, while file tokens and the applied certificate belong to one client.
 * Watches cut the streamed body into lines and parse one event per call.
 */
#include "platform/kube/client.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>

#include "platform/co_try.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/kube/query.hpp"
#include "platform/log.hpp"

namespace platform::kube {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;
using boost::system::error_code;

namespace {

constexpr std::string_view kLog = "platform::kube";
// A credential that expires within this margin is renewed before use, so a
// request does not reach the server with a token that dies on the way.
constexpr std::chrono::seconds kCredentialRenewMargin{10};
// An error answer to a streamed request is a small Status document; only
// this much of it is read for its message.
constexpr std::size_t kMaxErrorBody = std::size_t{1} << 20;

using Gate = asio::experimental::concurrent_channel<void(error_code)>;

// The cast to unsigned char is needed because isspace is undefined for negative values, which
// bytes from 0x80 up would give where char is signed.
std::string trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

// Prefers the message of a Kubernetes Status document. Failing that, the detail is built from the
// status line, and a short body without a brace is added to it: a 503 with the body "no endpoints"
// reads "HTTP 503 Service Unavailable: no endpoints". The "message" parameter then stays empty, so
// callers can tell the server's own words from this substitute.
Error status_error(const http::Response& r) {
  std::string reason, message;
  if (auto doc = json::parse(r.body); doc && doc->is_object()) {
    const auto& o = doc->get_object();
    if (auto* k = o.if_contains("kind"); k && k->is_string() && k->get_string() == "Status") {
      if (auto* m = o.if_contains("message"); m && m->is_string()) message = std::string(m->get_string());
      if (auto* rs = o.if_contains("reason"); rs && rs->is_string()) reason = std::string(rs->get_string());
    }
  }
  std::string detail = message.empty() ? fmt::format("HTTP {} {}", r.status, r.reason) : message;
  if (message.empty() && !r.body.empty() && r.body.size() < 512 && r.body.find('{') == std::string::npos)
    detail += ": " + trim(r.body);
  return Error::make("kube.status",
                     {{"code", std::to_string(r.status)}, {"reason", reason}, {"message", message}}, detail);
}

// Integer division keeps the hundreds, so 200 to 299 pass and anything else becomes a
// "kube.status" error before the body is taken for a result.
Result<bj::value> json_body(const http::Response& r) {
  if (r.status / 100 != 2) return std::unexpected(status_error(r));
  auto v = json::parse(r.body);
  if (!v)
    return fail("kube.malformed", {{"message", v.error().detail}},
                "the API server's answer is not valid JSON: " + v.error().detail);
  return v;
}

}  // namespace

std::string error_text(const Error& e) { return e.detail.empty() ? e.describe() : e.detail; }

// Gives 0 for errors that are not an HTTP status from the server, and also when the "code"
// parameter is not a number, so callers can compare the result without checking the key first.
unsigned status_code(const Error& e) {
  if (e.key != "kube.status") return 0;
  try {
    return static_cast<unsigned>(std::stoul(e.param("code")));
  } catch (...) {
    return 0;
  }
}

// True also for answers that arrived but could not be used, being malformed or too large, and not
// only for error statuses. A cancelled request gives false.
bool has_server_answer(const Error& e) {
  return e.key == "kube.status" || e.key == "kube.malformed" || e.key == "http.malformed" || e.key == "http.tooLarge";
}

// The credential of one exec plugin user, shared by every client of that user
// on one execution context: the plugin runs once at a time for all of them,
// and what it returns serves all of them until it expires or is refused.
struct ExecShared {
  // A channel with room for one message, used as a lock that can be awaited: sending takes the
  // slot and receiving frees it. It is held while the plugin runs, which a mutex must not be,
  // since a coroutine may resume on another thread.
  std::shared_ptr<Gate> gate;
  // Guards `cred` only, and is held just to copy, replace or clear it, never across a co_await.
  std::mutex mu;
  std::optional<ExecCredential> cred;
};

namespace {

// A plugin that is given the cluster (provideClusterInfo) may mint a
// credential for that cluster only, so the cluster is part of the key.
std::shared_ptr<ExecShared> exec_shared_for(const asio::any_io_executor& ex, const ExecConfig& e,
                                            const bj::value& cluster) {
  // Guards the registry, not the entries' contents. The registry holds weak pointers, so a
  // credential goes away with the last client that uses it.
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<ExecShared>> registry;
  // The address of the execution context is part of the key because the gate is bound to an
  // executor; clients on different contexts do not share an entry.
  std::string key = fmt::format("{}\x1f{}\x1f{}", static_cast<const void*>(&asio::query(ex, asio::execution::context)),
                                e.api_version, e.command);
  for (const auto& a : e.args) key += "\x1f" + a;
  for (const auto& [k, v] : e.env) key += "\x1e" + k + "=" + v;
  // The literals are split because a hex escape takes every hex digit that follows: "\x1d1" would
  // be read as one escape instead of the separator and a 1.
  key += e.provide_cluster_info ? "\x1d" "1" : "\x1d" "0";
  if (e.provide_cluster_info) key += "\x1d" + json::compact(cluster);
  std::lock_guard lock(mu);
  // Entries whose clients are gone are dropped at each lookup, which keeps the map from growing as
  // configurations change.
  for (auto it = registry.begin(); it != registry.end();) it = it->second.expired() ? registry.erase(it) : std::next(it);
  // Indexing adds an empty weak pointer for a new key; its lock() gives null, and the entry is
  // filled in below under the same lock.
  if (auto found = registry[key].lock()) return found;
  auto made = std::make_shared<ExecShared>();
  // With a capacity of 1 the first send completes at once and the next one waits until the slot is
  // received from.
  made->gate = std::make_shared<Gate>(ex, 1);
  registry[key] = made;
  return made;
}

}  // namespace

// What the copies of a client and its running requests share. The coroutines below take the shared
// pointer by value, so a request keeps this alive even when the Client object is gone before it
// ends.
struct Client::State {
  asio::any_io_executor ex;
  ClientConfig cfg;
  http::Client http;

  // Guards the certificate and file token fields below. The plugin's credential has its own mutex
  // in ExecShared.
  std::mutex mu;
  std::string applied_cert;  // the plugin's certificate now in this client's TLS set-up
  std::string file_token;
  // The modification time for which `file_token` was read; empty when there is none to compare,
  // which makes the next call read the file.
  std::optional<fs::file_time_type> file_mtime;
  std::shared_ptr<ExecShared> exec;  // set when the user has an exec plugin

  State(asio::any_io_executor e, ClientConfig c, http::Client h)
      : ex(std::move(e)), cfg(std::move(c)), http(std::move(h)) {
    // Reads the members and not the parameters, which have been moved from by now.
    if (cfg.exec) exec = exec_shared_for(ex, *cfg.exec, cfg.exec_cluster);
  }
};

namespace {

using StatePtr = std::shared_ptr<Client::State>;

// With an expiry of 12:00:00 and the margin of 10 seconds, a credential is fresh at 11:59:49 and
// no longer at 11:59:50. One without an expiry stays fresh until the server refuses it.
bool credential_fresh(const ExecCredential& c) {
  return !c.expires || *c.expires - kCredentialRenewMargin > std::chrono::system_clock::now();
}

// Returns the cached token while the file's modification time is unchanged; `force` reads the file
// regardless, for a token that was just refused. A failed read leaves the cached token and time as
// they were.
Result<std::string> token_from_file(Client::State& s, bool force) {
  const std::string& path = *s.cfg.token_file;
  std::error_code ec;
  // Taken before the file is read: if the file is replaced in between, the older time is stored
  // with the newer token, and the next call merely reads once more. The other order could keep an
  // old token under the new time.
  auto mtime = fs::last_write_time(path, ec);
  std::lock_guard lock(s.mu);
  if (!force && !ec && s.file_mtime && *s.file_mtime == mtime) return s.file_token;
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return fail("kube.config", {{"context", s.cfg.context_name}, {"message", "token file unreadable"}},
                fmt::format("cannot read token file \"{}\": {}", path, std::strerror(errno)));
  std::stringstream ss;
  ss << in.rdbuf();
  auto token = trim(ss.str());
  // The end of the text is already trimmed, so "abc" with a final line break passes, while a break
  // inside the token is refused, as it would corrupt the header line. The cast lets bytes from
  // 0x80 up through where char is signed.
  for (char ch : token)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == '\x7f')
      return fail("kube.config", {{"context", s.cfg.context_name}, {"message", "token file holds a control character"}},
                  fmt::format("the token in token file \"{}\" contains a control character (a line break?)", path));
  s.file_token = std::move(token);
  s.file_mtime = ec ? std::optional<fs::file_time_type>{} : std::optional<fs::file_time_type>{mtime};
  return s.file_token;
}

// Puts the plugin's client certificate into this client's TLS set-up, unless it is the one already
// there. The key is dereferenced unchecked, so a credential with a certificate must also hold its
// key.
Result<void> apply_certificate(Client::State& s, const ExecCredential& cred) {
  if (!cred.client_certificate_pem) return {};
  {
    std::lock_guard lock(s.mu);
    if (s.applied_cert == *cred.client_certificate_pem) return {};
  }
  ORVU_CHECK(s.http.set_client_certificate(*cred.client_certificate_pem, *cred.client_key_pem));
  std::lock_guard lock(s.mu);
  // Recorded only after the set-up succeeded, so a failed attempt is made again on the next
  // request.
  s.applied_cert = *cred.client_certificate_pem;
  return {};
}

// Returns a copy, so the caller can go on using it without the lock while another client replaces
// or clears the shared one.
std::optional<ExecCredential> fresh_credential(ExecShared& x) {
  std::lock_guard lock(x.mu);
  if (x.cred && credential_fresh(*x.cred)) return x.cred;
  return std::nullopt;
}

// The Authorization header value, or empty for none.
asio::awaitable<Result<std::string>> authorization(StatePtr s) {
  // The sources have a fixed order: exec plugin, token file, fixed token, then user name and
  // password. A plugin or token file that fails ends the request with its error instead of falling
  // through to the next source.
  const auto& cfg = s->cfg;
  if (cfg.exec) {
    auto& x = *s->exec;
    auto cred = fresh_credential(x);
    if (!cred) {
      // Waits for the slot without blocking the thread. A cancelled wait arrives as an error code
      // rather than an exception, and leaves before the guard below exists, so it cannot free a
      // slot held by another.
      auto [gec] = co_await x.gate->async_send(error_code{}, asio::as_tuple(asio::use_awaitable));
      if (gec) co_return fail("http.cancelled", {}, "the request was cancelled");
      // Frees the slot on every way out, including a failed plugin run and an exception; otherwise
      // later requests of this user would wait forever.
      struct Release {
        Gate& g;
        ~Release() { g.try_receive([](error_code) {}); }
      } release{*x.gate};
      cred = fresh_credential(x);  // another client may have run it meanwhile
      if (!cred) {
        LOG_DEBUG(kLog, "running exec credential plugin", {"context", cfg.context_name},
                  {"command", cfg.exec->command});
        auto ran = co_await run_exec_plugin(*cfg.exec, cfg.exec_cluster, cfg.user_name);
        if (!ran) co_return std::unexpected(ran.error());
        std::lock_guard lock(x.mu);
        // Stored without a freshness test: a credential that expires within the margin still
        // serves this request, and the next one runs the plugin again.
        x.cred = *ran;
        cred = std::move(*ran);
      }
    }
    // Done for every request, not only after a plugin run, because the credential may have been
    // fetched by another client whose TLS set-up is separate.
    ORVU_CO_CHECK(apply_certificate(*s, *cred));
    // A plugin may return only a certificate; the empty result then means that no Authorization
    // header is sent.
    co_return cred->token ? "Bearer " + *cred->token : std::string();
  }
  if (cfg.token_file) {
    ORVU_CO_TRY(auto t, token_from_file(*s, false));
    // An empty token file does not count as a credential, and the fixed token or the password is
    // tried next.
    if (!t.empty()) co_return "Bearer " + t;
  }
  if (cfg.token) co_return "Bearer " + *cfg.token;
  if (cfg.username && cfg.password)
    co_return "Basic " + crypto::base64_encode(*cfg.username + ":" + *cfg.password);
  co_return std::string();
}

// After a 401 for the credential `used`: forget it where it can be renewed.
// True when a retry may succeed.
bool invalidate_credentials(Client::State& s, const std::string& used) {
  if (s.cfg.exec) {
    std::lock_guard lock(s.exec->mu);
    // Only the credential that was refused: a newer one fetched meanwhile stays.
    if (s.exec->cred && (s.exec->cred->token ? "Bearer " + *s.exec->cred->token : std::string()) == used)
      s.exec->cred.reset();
    // Also true when a newer credential was kept, since the retry will then pick that one up.
    return true;
  }
  if (s.cfg.token_file) {
    std::string before;
    {
      std::lock_guard lock(s.mu);
      before = s.file_token;
    }
    // Forced, because the token may have changed without a visible change of the modification
    // time. A retry is worthwhile only if the text differs from the cached one.
    auto now = token_from_file(s, true);
    return now && *now != before;
  }
  // Fixed tokens and passwords cannot be renewed, so the 401 goes to the caller.
  return false;
}

void add_auth(http::Request& r, const std::string& auth) {
  if (!auth.empty()) r.headers.emplace_back("Authorization", auth);
}

// Returns the response whatever its status; only transport and credential failures are errors
// here. A second 401 is returned like any other answer.
asio::awaitable<Result<http::Response>> send_authed(StatePtr s, http::Request req) {
  for (int attempt = 0;; ++attempt) {
    ORVU_CO_TRY(auto auth, co_await authorization(s));
    // Each attempt works on a fresh copy: the request is moved away when sent, and a retry must
    // not carry the refused Authorization header along with the new one.
    http::Request r = req;
    add_auth(r, auth);
    ORVU_CO_TRY(auto resp, co_await s->http.request(std::move(r)));
    if (resp.status == 401 && attempt == 0 && invalidate_credentials(*s, auth)) continue;
    co_return resp;
  }
}

// Hands over the stream only for a 2xx answer. Any other status is read as an error document, so
// callers never mistake it for events or log text.
asio::awaitable<Result<http::BodyStream>> stream_authed(StatePtr s, http::Request req) {
  for (int attempt = 0;; ++attempt) {
    ORVU_CO_TRY(auto auth, co_await authorization(s));
    http::Request r = req;
    add_auth(r, auth);
    ORVU_CO_TRY(auto body, co_await s->http.stream(std::move(r)));
    if (body.status() / 100 == 2) co_return std::move(body);
    if (body.status() == 401 && attempt == 0 && invalidate_credentials(*s, auth)) continue;
    // Error answers are small Status documents; read it for the message.
    http::Response resp;
    resp.status = body.status();
    resp.headers = body.headers();
    // The size is checked before each piece, so the last one may go past the limit. A read error
    // or the end just stops the loop, and the error is made from what has arrived.
    while (resp.body.size() < kMaxErrorBody) {
      auto piece = co_await body.next();
      if (!piece || !*piece) break;
      resp.body += **piece;
    }
    // The loop may have stopped at the limit with more of the body still to come.
    body.close();
    co_return std::unexpected(status_error(resp));
  }
}

asio::awaitable<Result<http::UpgradedStream>> upgrade_authed(StatePtr s, http::Request req) {
  for (int attempt = 0;; ++attempt) {
    ORVU_CO_TRY(auto auth, co_await authorization(s));
    http::Request r = req;
    add_auth(r, auth);
    auto up = co_await s->http.upgrade(std::move(r));
    if (up) co_return std::move(*up);
    // Only a refusal by the server carries an HTTP status. Other failures, such as a lost
    // connection, pass through unchanged.
    if (up.error().key != "http.upgradeRefused") co_return std::unexpected(up.error());
    // The refusal is put back into the form of a response, its detail serving as the body, so that
    // it gets the same 401 handling and Status parsing as other answers.
    http::Response resp;
    resp.status = static_cast<unsigned>(std::stoul(up.error().param("status")));
    resp.body = up.error().detail;
    if (resp.status == 401 && attempt == 0 && invalidate_credentials(*s, auth)) continue;
    co_return std::unexpected(status_error(resp));
  }
}

asio::awaitable<Result<bj::value>> json_request(StatePtr s, http::Request req) {
  ORVU_CO_TRY(auto resp, co_await send_authed(s, std::move(req)));
  co_return json_body(resp);
}

http::Request make(std::string method, std::string target) {
  http::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers.emplace_back("Accept", "application/json");
  return r;
}

http::Request with_body(http::Request r, std::string content_type, std::string body) {
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

// Both bounds are included. The spread keeps watches that were opened together from all ending,
// and being reopened, at the same moment. The generator is per thread, so no lock is needed.
int random_watch_timeout() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return std::uniform_int_distribution<int>(kWatchTimeoutMinSeconds, kWatchTimeoutMaxSeconds)(gen);
}

asio::awaitable<Result<WatchStream>> do_watch(StatePtr s, std::string target) {
  auto r = make("GET", std::move(target));
  ORVU_CO_TRY(auto body, co_await stream_authed(s, std::move(r)));
  co_return WatchStream(std::move(body));
}

// Built without `make`, whose Accept header asks for JSON, since logs are plain text.
asio::awaitable<Result<http::BodyStream>> do_logs(StatePtr s, std::string target) {
  http::Request r;
  r.target = std::move(target);
  co_return co_await stream_authed(s, std::move(r));
}

}  // namespace

// ---- WatchStream -----------------------------------------------------------------

asio::awaitable<Result<std::optional<WatchEvent>>> WatchStream::next() {
  // Each round takes a complete line from the buffer, takes the rest after the end of the body, or
  // waits for more bytes. If a piece holds one and a half events, this call returns the first and
  // the half stays in `pending_` for the next. The buffer lives across the wait, so calls on one
  // stream must not overlap.
  while (true) {
    // Only the bytes that arrived since the last look are searched, so a
    // large event costs linear time however many pieces it arrives in.
    auto nl = pending_.find('\n', scanned_);
    std::string line;
    if (nl != std::string::npos) {
      line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      // What remains after the erased line has not been searched yet and may already hold further
      // complete lines.
      scanned_ = 0;
    } else if (ended_) {
      // A last event without a line break still counts. The buffer is left empty, so the following
      // call returns no event, which is how the end of the watch is told.
      line = std::move(pending_);
      pending_.clear();
      if (trim(line).empty()) co_return std::optional<WatchEvent>{};
    } else {
      scanned_ = pending_.size();
      // Stops an event that has no line break yet from growing the buffer without bound.
      if (pending_.size() > kMaxWatchEvent) {
        body_.close();
        co_return fail("kube.tooLarge", {{"limit", std::to_string(kMaxWatchEvent)}},
                       fmt::format("a watch event is larger than {} bytes", kMaxWatchEvent));
      }
      auto piece = co_await body_.next();
      if (!piece) co_return std::unexpected(piece.error());
      if (!*piece)
        ended_ = true;
      else
        pending_ += **piece;
      continue;
    }
    // Blank lines between events are skipped.
    if (trim(line).empty()) continue;
    // Needed besides the check above: the piece that takes the event over the limit may also bring
    // its line break, and then the line is cut out before that check is reached.
    if (line.size() > kMaxWatchEvent) {
      body_.close();
      co_return fail("kube.tooLarge", {{"limit", std::to_string(kMaxWatchEvent)}},
                     fmt::format("a watch event is larger than {} bytes", kMaxWatchEvent));
    }
    auto doc = json::parse(line);
    if (!doc || !doc->is_object()) {
      body_.close();
      std::string why = doc ? "not an object" : doc.error().detail;
      co_return fail("kube.malformed", {{"message", why}}, "invalid watch event: " + why);
    }
    auto& o = doc->get_object();
    WatchEvent ev;
    if (auto* t = o.if_contains("type"); t && t->is_string()) ev.type = std::string(t->get_string());
    // Moved out of the parsed document, which is dropped afterwards, to avoid copying a large
    // object.
    if (auto* obj = o.if_contains("object")) ev.object = std::move(*obj);
    // Any non-empty type is passed on, so an ERROR event, whose object is a Status, reaches the
    // caller as an event and not as an error.
    if (ev.type.empty() || !ev.object.is_object()) {
      body_.close();
      co_return fail("kube.malformed", {{"message", "missing type or object"}},
                     "invalid watch event: missing type or object");
    }
    co_return std::optional<WatchEvent>{std::move(ev)};
  }
}

// ---- Client ----------------------------------------------------------------------

Result<Client> Client::create(asio::any_io_executor ex, ClientConfig cfg) {
  http::ClientOptions opts;
  opts.tls = cfg.tls;
  opts.connect_timeout = cfg.connect_timeout;
  opts.write_timeout = cfg.write_timeout;
  if (!cfg.proxy_url.empty()) {
    // Parsed here for its scheme first, so that an unsupported proxy gives an error that names the
    // context and the reason, with the user info in the address redacted.
    auto url = http::parse_url(cfg.proxy_url);
    if (!url)
      return fail("kube.config", {{"context", cfg.context_name}, {"message", url.error().detail}},
                  "proxy address unusable: " + url.error().detail);
    if (url->scheme != "socks5")
      return fail("kube.config", {{"context", cfg.context_name}, {"message", "unsupported proxy scheme"}},
                  fmt::format("proxy {} is not supported: only socks5 proxies can carry Kubernetes API connections",
                              http::redact_userinfo(cfg.proxy_url)));
    ORVU_TRY(opts.proxy, http::parse_proxy(cfg.proxy_url));
    // Set after parsing, because parse_proxy is given only the address and the assignment above
    // replaces the whole proxy option.
    opts.proxy->credential = cfg.proxy_credential;
  }
  ORVU_TRY(auto h, http::Client::create(ex, cfg.server, std::move(opts)));
  return Client(std::make_shared<State>(std::move(ex), std::move(cfg), std::move(h)));
}

const ClientConfig& Client::config() const { return s_->cfg; }
asio::any_io_executor Client::executor() const { return s_->ex; }

// Group "apps", version "v1", namespace "default", plural "deployments" and name "web" give
// /apis/apps/v1/namespaces/default/deployments/web; the core group is empty and uses /api/v1.
// Without a namespace the path spans the cluster, and without a name it is that of the collection.
// Only the namespace and name are escaped; the other parts go in as given.
std::string Client::path(const ResourceRef& ref, std::string_view name, std::string_view sub) {
  std::string p = ref.group.empty() ? fmt::format("/api/{}", ref.version)
                                     : fmt::format("/apis/{}/{}", ref.group, ref.version);
  if (!ref.namespace_.empty()) p += fmt::format("/namespaces/{}", query_escape(ref.namespace_));
  p += fmt::format("/{}", ref.plural);
  if (!name.empty()) p += fmt::format("/{}", query_escape(name));
  if (!sub.empty()) p += fmt::format("/{}", sub);
  return p;
}

asio::awaitable<Result<bj::value>> Client::get(ResourceRef ref, std::string name) const {
  return json_request(s_, make("GET", path(ref, name)));
}

asio::awaitable<Result<bj::value>> Client::list(ResourceRef ref, ListOptions o) const {
  Query q;
  if (!o.label_selector.empty()) q.add("labelSelector", o.label_selector);
  if (!o.field_selector.empty()) q.add("fieldSelector", o.field_selector);
  if (o.limit) q.add("limit", std::to_string(*o.limit));
  if (!o.continue_token.empty()) q.add("continue", o.continue_token);
  // Tested for presence, so a version that is set but empty is passed on too, whereas watch leaves
  // an empty one out.
  if (o.resource_version) q.add("resourceVersion", *o.resource_version);
  return json_request(s_, make("GET", path(ref) + q.text));
}

asio::awaitable<Result<WatchStream>> Client::watch(ResourceRef ref, WatchOptions o) const {
  Query q;
  q.add("watch", "true");
  if (!o.resource_version.empty()) q.add("resourceVersion", o.resource_version);
  if (o.allow_bookmarks) q.add("allowWatchBookmarks", "true");
  if (!o.label_selector.empty()) q.add("labelSelector", o.label_selector);
  if (!o.field_selector.empty()) q.add("fieldSelector", o.field_selector);
  // The server ends the watch after this time. The caller then sees the end of the stream and has
  // to start a new watch to go on.
  q.add("timeoutSeconds", std::to_string(o.timeout_seconds.value_or(random_watch_timeout())));
  return do_watch(s_, path(ref) + q.text);
}

asio::awaitable<Result<bj::value>> Client::create(ResourceRef ref, bj::value object, WriteOptions o) const {
  Query q;
  if (o.dry_run) q.add("dryRun", "All");
  if (!o.field_manager.empty()) q.add("fieldManager", o.field_manager);
  return json_request(s_, with_body(make("POST", path(ref) + q.text), "application/json", json::compact(object)));
}

asio::awaitable<Result<bj::value>> Client::apply(ResourceRef ref, std::string name, bj::value object,
                                                 ApplyOptions o) const {
  Query q;
  // The API server refuses an apply without a field manager, since it records field ownership
  // under that name; hence the fallback.
  q.add("fieldManager", o.field_manager.empty() ? "orvu-k8s" : o.field_manager);
  if (o.force) q.add("force", "true");
  if (o.dry_run) q.add("dryRun", "All");
  // The body is compact JSON, which is also valid YAML and so fits the content type of server-side
  // apply.
  return json_request(s_, with_body(make("PATCH", path(ref, name) + q.text), "application/apply-patch+yaml",
                                    json::compact(object)));
}

asio::awaitable<Result<bj::value>> Client::patch(ResourceRef ref, std::string name, PatchType type, bj::value p,
                                                 WriteOptions o) const {
  Query q;
  if (o.dry_run) q.add("dryRun", "All");
  if (!o.field_manager.empty()) q.add("fieldManager", o.field_manager);
  // The content type alone tells the server how to read the body: the two merge kinds take a
  // partial object, a JSON patch takes an array of operations.
  const char* ct = type == PatchType::Merge            ? "application/merge-patch+json"
                   : type == PatchType::StrategicMerge ? "application/strategic-merge-patch+json"
                                                       : "application/json-patch+json";
  return json_request(s_, with_body(make("PATCH", path(ref, name) + q.text), ct, json::compact(p)));
}

asio::awaitable<Result<bj::value>> Client::remove(ResourceRef ref, std::string name, DeleteOptions o) const {
  bj::object body;
  body["apiVersion"] = "v1";
  body["kind"] = "DeleteOptions";
  switch (o.propagation) {
    case Propagation::Orphan: body["propagationPolicy"] = "Orphan"; break;
    case Propagation::Background: body["propagationPolicy"] = "Background"; break;
    case Propagation::Foreground: body["propagationPolicy"] = "Foreground"; break;
    // Leaves the field out, so the server applies the default of the resource.
    case Propagation::Default: break;
  }
  // The server refuses the delete with a conflict when these do not match, which protects an
  // object that was recreated under the same name or changed since it was read.
  if (o.precondition_uid || o.precondition_resource_version) {
    bj::object pre;
    if (o.precondition_uid) pre["uid"] = *o.precondition_uid;
    if (o.precondition_resource_version) pre["resourceVersion"] = *o.precondition_resource_version;
    body["preconditions"] = std::move(pre);
  }
  // Tests for presence, not value: a period of 0 is sent and asks for immediate deletion.
  if (o.grace_period_seconds) body["gracePeriodSeconds"] = *o.grace_period_seconds;
  if (o.dry_run) body["dryRun"] = bj::array{"All"};
  Query q;
  if (o.dry_run) q.add("dryRun", "All");
  return json_request(s_, with_body(make("DELETE", path(ref, name) + q.text), "application/json",
                                    json::compact(body)));
}

asio::awaitable<Result<http::BodyStream>> Client::pod_logs(std::string ns, std::string pod, LogOptions o) const {
  Query q;
  if (!o.container.empty()) q.add("container", o.container);
  if (o.follow) q.add("follow", "true");
  if (o.previous) q.add("previous", "true");
  if (o.timestamps) q.add("timestamps", "true");
  if (o.tail_lines) q.add("tailLines", std::to_string(*o.tail_lines));
  if (o.since_seconds) q.add("sinceSeconds", std::to_string(*o.since_seconds));
  // The empty group is the core one, so the path becomes /api/v1/namespaces/<ns>/pods/<pod>/log.
  ResourceRef ref{"", "v1", "pods", ns};
  return do_logs(s_, path(ref, pod, "log") + q.text);
}

// The review is a question put as a POST: the server stores nothing and returns the rules of the
// calling user for the namespace in the status of the answer.
asio::awaitable<Result<bj::value>> Client::self_subject_rules_review(
    std::string ns, std::optional<std::chrono::milliseconds> response_timeout) const {
  bj::object body;
  body["apiVersion"] = "authorization.k8s.io/v1";
  body["kind"] = "SelfSubjectRulesReview";
  body["metadata"] = bj::object{};
  body["spec"] = bj::object{{"namespace", ns}};
  auto req = with_body(make("POST", "/apis/authorization.k8s.io/v1/selfsubjectrulesreviews"), "application/json",
                       json::compact(body));
  req.response_timeout = response_timeout;
  return json_request(s_, std::move(req));
}

// The path is used as the request target unchanged, so the caller must have escaped it and added
// any query.
asio::awaitable<Result<bj::value>> Client::get_path(std::string p) const {
  return json_request(s_, make("GET", std::move(p)));
}
asio::awaitable<Result<bj::value>> Client::openapi_v3_index() const {
  return json_request(s_, make("GET", "/openapi/v3"));
}
asio::awaitable<Result<bj::value>> Client::openapi_v3_document(std::string url) const {
  return json_request(s_, make("GET", std::move(url)));
}
// The metrics API is an add-on; a cluster without it answers with a "kube.status" error, usually
// 404.
asio::awaitable<Result<bj::value>> Client::node_metrics() const {
  return json_request(s_, make("GET", "/apis/metrics.k8s.io/v1beta1/nodes"));
}
asio::awaitable<Result<bj::value>> Client::pod_metrics(std::string ns) const {
  return json_request(s_, make("GET", path(ResourceRef{"metrics.k8s.io", "v1beta1", "pods", ns})));
}
// Unlike the JSON methods, this returns error statuses as ordinary responses, so the caller has to
// check the status itself.
asio::awaitable<Result<http::Response>> Client::send(http::Request req) const {
  return send_authed(s_, std::move(req));
}
asio::awaitable<Result<http::UpgradedStream>> Client::upgrade(http::Request req) const {
  return upgrade_authed(s_, std::move(req));
}

}  // namespace platform::kube
