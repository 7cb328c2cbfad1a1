/*
 * Finds, downloads and installs a newer release of the running program. A check fetches the
 * manifest from the configured endpoints in turn, compares its version with the current one and
 * yields an Update when it is newer. An install streams that package into a temporary file beside
 * the executable, verifies its minisign signature and renames it over the target. The plugin
 * commands at the end run these steps as detached tasks and answer through the Reply; failures
 * travel as texts in Outcome.
 */
#include "platform/shell/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "platform/awaitable_mutex.hpp"
#include "platform/http/client.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/minisign.hpp"
#include "platform/runtime.hpp"
#include "platform/shell/program_file.hpp"
#include "platform/version.hpp"

#ifndef ORVU_UPDATER_ORIGIN
#define ORVU_UPDATER_ORIGIN ""
#endif
#ifndef ORVU_UPDATER_PUBKEY
#define ORVU_UPDATER_PUBKEY ""
#endif

namespace platform::shell::updater {

namespace bj = boost::json;
namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "platform::shell::updater";

// Prefers the specific detail and falls back to the general description, so the message is not
// left blank when an error carries no detail.
std::string error_text(const Error& e) { return e.detail.empty() ? e.describe() : e.detail; }

// ---- versions ---------------------------------------------------------------

struct Version {
  unsigned long long major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

// Accepts a whole run of digits without a leading zero: "0" and "12" pass, while "", "01", "1a"
// and a value too large for the type give nothing. compare_versions also uses a failure here to
// tell text parts from numeric ones.
std::optional<unsigned long long> number(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  unsigned long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Keeps empty pieces, so "1..2" gives "1", "" and "2" and parse_version can refuse it. The views
// point into the caller's text.
std::vector<std::string_view> split(std::string_view s, char c) {
  std::vector<std::string_view> out;
  while (true) {
    auto i = s.find(c);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

std::optional<Version> parse_version(std::string_view s) {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.remove_prefix(1);
  // The build suffix goes first because it may contain a dash: in "1.2.3+a-b" the dash must not
  // start a pre-release. "v1.2.3-rc.1+7" ends up as 1, 2, 3 with the parts "rc" and "1".
  if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  std::string_view pre;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    pre = s.substr(dash + 1);
    s = s.substr(0, dash);
    if (pre.empty()) return std::nullopt;
  }
  auto parts = split(s, '.');
  if (parts.size() != 3) return std::nullopt;
  Version v;
  auto a = number(parts[0]), b = number(parts[1]), c = number(parts[2]);
  if (!a || !b || !c) return std::nullopt;
  v.major = *a, v.minor = *b, v.patch = *c;
  if (!pre.empty())
    for (auto p : split(pre, '.')) {
      if (p.empty()) return std::nullopt;
      v.pre.emplace_back(p);
    }
  return v;
}

int cmp(unsigned long long a, unsigned long long b) { return a < b ? -1 : a > b ? 1 : 0; }

}  // namespace

// Gives -1, 0 or 1 as `a` orders before, with or after `b`, and nothing if either does not parse.
// With equal numbers, 1.2.0 against 1.2.0-rc.1 becomes cmp(1, 0), so the release is newer.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto x = parse_version(a), y = parse_version(b);
  if (!x || !y) return std::nullopt;
  if (int c = cmp(x->major, y->major)) return c;
  if (int c = cmp(x->minor, y->minor)) return c;
  if (int c = cmp(x->patch, y->patch)) return c;
  // A release orders after its pre-releases.
  if (x->pre.empty() || y->pre.empty()) return cmp(x->pre.empty() ? 1 : 0, y->pre.empty() ? 1 : 0);
  for (std::size_t i = 0; i < std::min(x->pre.size(), y->pre.size()); ++i) {
    // Parts that are both numbers compare by value, so rc.2 orders before rc.10, which a text
    // comparison would turn round.
    auto nx = number(x->pre[i]), ny = number(y->pre[i]);
    int c;
    if (nx && ny)
      c = cmp(*nx, *ny);
    else if (nx || ny)
      c = nx ? -1 : 1;  // numeric parts order before alphanumeric ones
    else
      c = x->pre[i] < y->pre[i] ? -1 : x->pre[i] > y->pre[i] ? 1 : 0;
    if (c) return c;
  }
  // All shared parts were equal, so the longer list is the newer one: rc orders before rc.1.
  return cmp(x->pre.size(), y->pre.size());
}

// ---- configuration ------------------------------------------------------------

Config build_time_config() {
  Config c;
  std::string_view origin = ORVU_UPDATER_ORIGIN;
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  // Without an origin the list stays empty, and Updater::build refuses such a configuration with
  // its own message.
  if (!origin.empty()) c.endpoints.push_back(std::string(origin) + std::string(kManifestPath));
  c.pubkey = ORVU_UPDATER_PUBKEY;
  c.current_version = std::string(kVersion);
  return c;
}

// A set, non-empty variable replaces the value; the endpoint one replaces the whole list, so no
// configured endpoint remains as a fallback.
Config with_test_overrides(Config c) {
  if (const char* e = std::getenv("ORVU_TEST_UPDATER_ENDPOINT"); e && *e) c.endpoints = {e};
  if (const char* k = std::getenv("ORVU_TEST_UPDATER_PUBKEY"); k && *k) c.pubkey = k;
  return c;
}

// ---- manifest -----------------------------------------------------------------

Outcome<std::optional<Update>> read_manifest(std::string_view body, std::string_view current_version) {
  auto bad = [](std::string_view why) { return std::unexpected("the release manifest is not valid: " + std::string(why)); };
  auto doc = json::parse(body);
  if (!doc) return bad(error_text(doc.error()));
  if (!doc->is_object()) return bad("it is not a JSON object");
  const auto& o = doc->get_object();
  auto* version = o.if_contains("version");
  if (!version || !version->is_string()) return bad("\"version\" is not a text");
  Update u;
  u.version = std::string(version->get_string());
  // The leading v is dropped here so that messages and the page show the bare number; the
  // comparison would accept either form.
  if (!u.version.empty() && (u.version[0] == 'v' || u.version[0] == 'V')) u.version.erase(0, 1);
  u.current_version = std::string(current_version);
  auto order = compare_versions(u.version, current_version);
  if (!order) return bad(fmt::format("the version \"{}\" is not of the form 1.2.3", u.version));
  // An equal or older release ends here with an empty optional, which is success. The notes and
  // packages of such a manifest are not looked at, so a missing package for this platform is an
  // error just when there is something to install.
  if (*order <= 0) return std::optional<Update>{};
  if (auto* n = o.if_contains("notes"); n && !n->is_null()) {
    if (!n->is_string()) return bad("\"notes\" is not a text");
    u.notes = std::string(n->get_string());
  }
  auto* platforms = o.if_contains("platforms");
  if (!platforms || !platforms->is_object()) return bad("\"platforms\" is not an object");
  auto* entry = platforms->get_object().if_contains(kPlatformTarget);
  // The manifest itself is sound in this case, so the message goes without the "not valid" prefix
  // of `bad`.
  if (!entry)
    return std::unexpected(fmt::format("the release {} has no package for the platform {}", u.version, kPlatformTarget));
  if (!entry->is_object()) return bad(fmt::format("the platform {} is not an object", kPlatformTarget));
  auto* url = entry->get_object().if_contains("url");
  auto* sig = entry->get_object().if_contains("signature");
  if (!url || !url->is_string() || url->get_string().empty()) return bad("the package has no \"url\"");
  if (!sig || !sig->is_string() || sig->get_string().empty()) return bad("the package has no \"signature\"");
  u.url = std::string(url->get_string());
  u.signature = std::string(sig->get_string());
  return std::optional<Update>{std::move(u)};
}

// ---- transfer -----------------------------------------------------------------

namespace {

http::ClientOptions client_options(const Config& c) {
  http::ClientOptions o;
  o.tls.ca_pem = c.ca_pem;
  return o;
}

// The next address of a redirect; relative Locations resolve against `from`.
// An https address never leads to a plain http one.
Outcome<std::string> redirect_target(const http::Url& from, std::string_view location) {
  if (location.empty()) return std::unexpected(std::string("the update server sent a redirect without a target"));
  // A Location starting with a slash is joined to the origin of the current address; other values
  // are taken as complete addresses and must parse as such.
  std::string next = location.starts_with("/") ? from.origin() + std::string(location) : std::string(location);
  auto u = http::parse_url(next);
  if (!u) return std::unexpected(error_text(u.error()));
  // Stepping up from http to https is allowed; the check runs on each hop, so a chain cannot drop
  // TLS once it has it.
  if (from.scheme == "https" && u->scheme != "https")
    return std::unexpected("the update server redirected to an address without TLS: " + next);
  return next;
}

bool is_redirect(unsigned s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// GET with redirects followed, the header read; the body left to the caller.
asio::awaitable<Outcome<http::BodyStream>> open_get(const Config& c, std::string url, std::string_view what) {
  auto ex = co_await asio::this_coro::executor;
  // The first request is not a redirect, so the loop makes up to kMaxRedirects + 1 requests. If
  // the last one redirects as well, the loop ends and the error below it is returned.
  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    auto parsed = http::parse_url(url);
    if (!parsed) co_return std::unexpected(error_text(parsed.error()));
    // Each hop gets a new client, since a redirect may lead to another host.
    auto client = http::Client::create(ex, url, client_options(c));
    if (!client) co_return std::unexpected(error_text(client.error()));
    http::Request req;
    req.target = parsed->target;
    req.headers = {{"Accept", "application/json, application/octet-stream"},
                   {"User-Agent", "orvu-k8s/" + c.current_version}};
    auto stream = co_await client->stream(std::move(req));
    if (!stream) co_return std::unexpected(fmt::format("could not fetch the {}: {}", what, error_text(stream.error())));
    if (is_redirect(stream->status())) {
      // The header is read before the stream is closed, and `next` owns its text, so `url` can
      // take it over afterwards.
      auto next = redirect_target(*parsed, stream->header("Location"));
      if (!next) co_return std::unexpected(std::move(next).error());
      stream->close();
      url = std::move(*next);
      continue;
    }
    if (stream->status() != 200)
      co_return std::unexpected(fmt::format("the update server answered the request for the {} with HTTP status {}",
                                            what, stream->status()));
    co_return std::move(*stream);
  }
  co_return std::unexpected(fmt::format("the update server redirected the {} too often", what));
}

// A missing, malformed or overflowing header counts as an unknown length, and install then skips
// its size comparison.
std::optional<std::size_t> content_length(const http::BodyStream& s) {
  auto v = s.header("Content-Length");
  std::size_t n = 0;
  if (v.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc{} || p != v.data() + v.size()) return std::nullopt;
  return n;
}

asio::awaitable<Outcome<std::string>> fetch_manifest(const Config& c, std::string url) {
  auto stream = co_await open_get(c, std::move(url), "release manifest");
  if (!stream) co_return std::unexpected(std::move(stream).error());
  std::string body;
  while (true) {
    auto piece = co_await stream->next();
    if (!piece) co_return std::unexpected("could not read the release manifest: " + error_text(piece.error()));
    // An empty optional marks the end of the body, as opposed to an error, which is handled one
    // line earlier.
    if (!*piece) break;
    body += **piece;
    // Checked after each piece, so the memory used exceeds the limit by at most the last piece.
    if (body.size() > kMaxManifestBytes) co_return std::unexpected(std::string("the release manifest is too large"));
  }
  co_return body;
}

// Removes the temporary file unless it was renamed into place.
struct TempFile {
  // Stays empty until mkstemp has succeeded, so the destructor does not unlink anything before
  // there is a file.
  std::filesystem::path path;
  int fd = -1;
  bool keep = false;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

std::string sys_error(std::string_view what, const std::filesystem::path& p) {
  // Saved first, because the formatting below may change errno. For the same reason callers must
  // use this directly after the failed call.
  int e = errno;
  return fmt::format("{} {}: {} (os error {})", what, p.string(), std::strerror(e), e);
}

Outcome<std::filesystem::path> resolve_target(const Config& c) {
  if (!c.target.empty()) return c.target;
  // The file as found at launch: after a first install /proc/self/exe names
  // the replaced, unlinked file, and a second install must not go beside it.
  const auto& p = program_file();
  if (p.empty()) return std::unexpected(std::string("could not find the running executable"));
  return p;
}

// One install at a time in the whole process: both would write beside the
// same target and the later rename would win with bytes nobody verified
// against the earlier check.
runtime::AwaitableMutex& install_mutex() {
  static runtime::AwaitableMutex m;
  return m;
}

// The key and the target are settled before the lock, the file and the network, so a bad
// configuration costs no download. Every early return after that relies on TempFile to close and
// remove the partial file; the target stays untouched until the rename.
asio::awaitable<Outcome<void>> install(std::shared_ptr<const Config> c, Update u) {
  auto key = minisign::parse_public_key(c->pubkey);
  if (!key) co_return std::unexpected(std::move(key).error());
  auto target = resolve_target(*c);
  if (!target) co_return std::unexpected(std::move(target).error());

  // Declared before `tmp`, so on leaving the function the temporary file is cleaned up while the
  // lock is still held.
  auto guard = co_await install_mutex().lock();
  TempFile tmp;
  // Lies in the target's own folder because rename cannot cross file systems. For a target named
  // tool the template is .tool.update-XXXXXX, and mkstemp writes the final name into it.
  std::string tmpl = (target->parent_path() / ("." + target->filename().string() + ".update-XXXXXX")).string();
  tmp.fd = ::mkstemp(tmpl.data());
  if (tmp.fd < 0) co_return std::unexpected(sys_error("could not create the update file beside", *target));
  tmp.path = tmpl;

  auto stream = co_await open_get(*c, u.url, "update package");
  if (!stream) co_return std::unexpected(std::move(stream).error());
  auto expected_size = content_length(*stream);
  std::size_t written = 0;
  while (true) {
    auto piece = co_await stream->next();
    if (!piece) co_return std::unexpected("the download of the update package broke off: " + error_text(piece.error()));
    if (!*piece) break;
    const std::string& data = **piece;
    // Counted before writing, so a piece that would pass the limit does not reach the disk.
    written += data.size();
    if (written > kMaxPackageBytes) co_return std::unexpected(std::string("the update package is too large"));
    // write may take just part of the data: after 3000 of 8000 bytes the next round starts at
    // offset 3000. An interrupted call is repeated with the same offset.
    for (std::size_t off = 0; off < data.size();) {
      ssize_t n = ::write(tmp.fd, data.data() + off, data.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        co_return std::unexpected(sys_error("could not write", tmp.path));
      }
      off += static_cast<std::size_t>(n);
    }
  }
  // Gives a clear message for a cut-off download. When no length was announced, a short file is
  // left for the signature check to refuse.
  if (expected_size && *expected_size != written)
    co_return std::unexpected(fmt::format("the download of the update package broke off after {} of {} bytes", written,
                                          *expected_size));
  // The data must be on disk before the rename; otherwise a crash could leave the program's name
  // on an incomplete file.
  if (::fsync(tmp.fd) != 0) co_return std::unexpected(sys_error("could not write", tmp.path));

  // The signature is checked on the very bytes that will be renamed into place.
  if (auto ok = minisign::verify_file(*key, tmp.path, u.signature); !ok) {
    LOG_WARN(kTarget, "update package refused", {"version", u.version}, {"error", ok.error()});
    co_return std::unexpected(std::move(ok).error());
  }
  struct stat st {};
  // mkstemp creates the file readable and writable for its owner alone, so the old program's
  // permissions are carried over. A regular file with st_mode 0100644 gives 0644 after the mask
  // and 0744 with the owner's execute bit.
  mode_t mode = (::stat(target->c_str(), &st) == 0) ? (st.st_mode & 07777) : 0755;
  if (::fchmod(tmp.fd, mode | S_IXUSR) != 0) co_return std::unexpected(sys_error("could not make executable", tmp.path));
  ::close(tmp.fd);
  // Keeps the destructor from closing the same number again, which by then could belong to another
  // open file.
  tmp.fd = -1;
  // Swaps the name in one step, so a reader finds either the old or the new program. The running
  // process keeps its old file, so the new version takes effect at the next start.
  if (::rename(tmp.path.c_str(), target->c_str()) != 0) co_return std::unexpected(sys_error("could not replace", *target));
  tmp.keep = true;
  // The rename is durable only with its folder.
  if (int dfd = ::open(target->parent_path().c_str(), O_RDONLY | O_DIRECTORY); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  LOG_INFO(kTarget, "update installed", {"version", u.version}, {"path", target->string()});
  co_return Outcome<void>{};
}

}  // namespace

Outcome<Updater> Updater::build(Config config) {
  // Everything that can be judged without the network is checked here, each endpoint included, so
  // an Updater that exists has at least one endpoint and a key that parses.
  if (config.endpoints.empty()) return std::unexpected(std::string("the updater has no update endpoint configured"));
  for (const auto& e : config.endpoints)
    if (auto u = http::parse_url(e); !u) return std::unexpected("the update endpoint is not valid: " + error_text(u.error()));
  if (config.pubkey.empty()) return std::unexpected(std::string("the updater has no public key configured"));
  if (auto k = minisign::parse_public_key(config.pubkey); !k) return std::unexpected(std::move(k).error());
  if (config.current_version.empty()) config.current_version = std::string(kVersion);
  return Updater(std::make_shared<const Config>(std::move(config)));
}

asio::awaitable<Outcome<std::optional<Update>>> Updater::check() const {
  // Holds a share of the configuration across the suspensions, so it outlives the Updater if that
  // is destroyed in the meantime.
  auto c = config_;
  std::string last_error;
  for (const auto& endpoint : c->endpoints) {
    auto body = co_await fetch_manifest(*c, endpoint);
    if (!body) {
      last_error = std::move(body).error();
      // Just a failed fetch moves on to the next endpoint. A manifest that arrived but is not
      // valid ends the check with its error.
      continue;
    }
    co_return read_manifest(*body, c->current_version);
  }
  // Reports the failure of the last endpoint; earlier ones are overwritten.
  co_return std::unexpected(std::move(last_error));
}

asio::awaitable<Outcome<void>> Updater::download_and_install(Update update) const {
  // Not a coroutine itself: the shared configuration and the update are passed by value, so the
  // returned operation does not depend on this object.
  return install(config_, std::move(update));
}

// ---- the plugin ---------------------------------------------------------------

namespace {

bj::value update_json(const Update& u) {
  bj::object o;
  o["version"] = u.version;
  o["currentVersion"] = u.current_version;
  o["notes"] = u.notes ? bj::value(*u.notes) : bj::value(nullptr);
  return o;
}

// Builds the Updater per call, so a wrong configuration shows up as a rejected call. The page
// receives null when there is nothing newer.
runtime::Task<void> plugin_check(std::shared_ptr<const Config> c, Reply reply) {
  auto u = Updater::build(*c);
  if (!u) co_return reply.reject(u.error());
  auto found = co_await u->check();
  if (!found) co_return reply.reject(found.error());
  reply.resolve(*found ? update_json(**found) : bj::value(nullptr));
}

runtime::Task<void> plugin_install(std::shared_ptr<const Config> c, Reply reply) {
  auto u = Updater::build(*c);
  if (!u) co_return reply.reject(u.error());
  // Checks again instead of accepting an update from the page, so the address and signature come
  // from the manifest just fetched.
  auto found = co_await u->check();
  if (!found) co_return reply.reject(found.error());
  if (!*found) co_return reply.reject("there is no newer version to install");
  auto done = co_await u->download_and_install(std::move(**found));
  if (!done) co_return reply.reject(done.error());
  reply.resolve(nullptr);
}

}  // namespace

Plugin updater_plugin(std::shared_ptr<const Config> config) {
  Plugin p;
  p.name = "updater";
  p.commands["check"] = [config](Invocation& inv) {
    // The handler returns at once; the task holds its own share of the configuration and its own
    // Reply.
    runtime::spawn_detached(plugin_check(config, inv.reply()), "updater check");
  };
  p.commands["download_and_install"] = [config](Invocation& inv) {
    runtime::spawn_detached(plugin_install(config, inv.reply()), "updater install");
  };
  // Both names exist so that a page calling the steps singly gets an explanation; neither starts a
  // transfer.
  auto separate = [](Invocation& inv) {
    inv.reply().reject("downloading and installing are one step here: call download_and_install");
  };
  p.commands["download"] = separate;
  p.commands["install"] = separate;
  return p;
}

}  // namespace platform::shell::updater
