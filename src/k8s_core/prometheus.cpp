/*
 * Turns a Prometheus server's instant-query answers into one usage sample per pod or node.
 * build_prometheus_client checks the configured address and yields a source; run_prometheus_query
 * sends that source's queries in turn and hands each body to merge_query_answer, which adds one
 * figure per object to a map shared by the whole run. The first failing query ends the run and its
 * partial map is dropped. The two token functions stand apart: they talk to the credential store,
 * and the token they load reaches a run only through the source.
 */
#include "k8s_core/prometheus.hpp"

#include <charconv>
#include <cmath>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "k8s_core/prometheus_url.hpp"
#include "platform/json.hpp"

namespace k8s_core {

namespace bj = boost::json;
using platform::Error;
using platform::Result;
using platform::fail;

namespace {

// The text of a context id the store cannot take as an account (empty, or
// not UTF-8): the store would not find the entry again.
constexpr std::string_view kNoTokenEntry = "no credential store entry possible for this context id";

bool blank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  return true;
}

// The result is a view into the caller's characters, so it must not outlive them. Text of nothing
// but white space comes back empty.
std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::unexpected<Error> parse_error(std::string text) { return fail("prom.parse", {{"error", text}}, text); }

std::uint64_t now_unix_millis() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // A clock set before 1970 gives a negative count, and the plain cast would wrap it: -5 would
  // become 18446744073709551611.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Writes one figure and leaves the others alone, which lets successive queries fill the same
// sample. A figure no query delivers keeps its initial state: 0 for CPU and memory, unset for the
// optional ones.
void set_field(Sample& s, QueryField f, double v) {
  switch (f) {
    case QueryField::Cpu: s.cpu_millis = v; break;
    case QueryField::Memory: s.memory_bytes = v; break;
    case QueryField::NetRx: s.net_rx_bytes = v; break;
    case QueryField::NetTx: s.net_tx_bytes = v; break;
    case QueryField::FsUsed: s.fs_used_bytes = v; break;
  }
}

// The label's text; none when the result lacks it.
std::optional<std::string_view> label(const bj::object& metric, std::string_view name) {
  auto it = metric.find(name);
  if (it == metric.end()) return std::nullopt;
  // get_string does not check the type. The caller must have established that the label is a
  // string, as merge_query_answer does before its merging loop. The view points into the parsed
  // document.
  return std::string_view(it->value().get_string());
}

// Brackets keep the colons of an IPv6 address apart from the port: host ::1 with port 9090 becomes
// [::1]:9090.
std::string host_for_url(const WebUrl& u) { return u.ipv6 ? "[" + u.host + "]" : u.host; }

}  // namespace

std::string MetricsKey::text() const {
  return kind == Kind::Pod ? "pod/" + ns + "/" + name : "node/" + name;
}

std::string prometheus_query_url(std::string_view base, std::string_view query) {
  std::string url(base);
  url += "/api/v1/query?query=";
  // Works byte by byte: a space becomes "+", while a literal "+" becomes "%2B", so the two stay
  // distinct. "a b{" gives "a+b%7B".
  for (char ch : query) {
    // Where char is signed, bytes above 0x7F would be negative and format with a minus sign. As
    // unsigned, the two UTF-8 bytes of "ü" give "%C3%BC".
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_')
      url += ch;
    else if (c == ' ')
      url += '+';
    else
      url += fmt::format("%{:02X}", c);
  }
  return url;
}

Result<PrometheusSource> build_prometheus_client(boost::asio::any_io_executor ex, const PrometheusConfig& config,
                                                 std::optional<std::string> proxy,
                                                 std::optional<platform::creds::Secret> token,
                                                 std::optional<platform::http::ProxyCredential> proxy_credential) {
  platform::http::ClientOptions opts;
  opts.user_agent.reset();
  // Connecting counts towards the request's own deadline; the client's own
  // connect bound only has to be no shorter.
  opts.connect_timeout = kPrometheusRequestTimeout;
  // The proxy is checked before the server's address, so when both are bad the proxy error is the
  // one reported.
  if (proxy) {
    auto p = platform::http::parse_proxy(*proxy);
    if (!p) {
      const auto& e = p.error();
      std::string text = e.detail.empty() ? e.describe() : e.detail;
      return fail("prom.proxy", {{"error", text}}, text);
    }
    opts.proxy = std::move(*p);
    // The credential is attached only to a parsed proxy; one passed without a proxy address goes
    // unused.
    if (proxy_credential) opts.proxy->credential = std::move(*proxy_credential);
  }
  // Without a proxy address there is no proxy: the environment's proxy
  // variables are never consulted by the HTTP client.

  std::string base(trim(config.url));
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto url = parse_web_url(base);
  if (!url) {
    if (parse_web_url("http://" + base)) return fail("prom.urlNoScheme", {{"url", base}}, "address without scheme");
    return fail("prom.urlInvalid", {{"url", base}}, "not a valid address");
  }
  if (url->scheme != "http" && url->scheme != "https")
    return fail("prom.urlScheme", {{"scheme", url->scheme}}, "only http and https");

  std::string origin = url->scheme + "://" + host_for_url(*url);
  if (url->port) origin += ":" + std::to_string(*url->port);
  auto client = platform::http::Client::create(std::move(ex), origin, std::move(opts));
  if (!client) {
    const auto& e = client.error();
    std::string text = e.detail.empty() ? e.describe() : e.detail;
    return fail("prom.client", {{"error", text}}, text);
  }
  return PrometheusSource{std::move(base), config.queries, std::move(token), std::move(*client),
                          kPrometheusRequestTimeout};
}

// Works in two passes over the results, the first checking shape and the second converting and
// merging. A malformed shape fails the whole answer, whereas a well-formed result with an unusable
// number or without the needed labels is merely skipped.
Result<void> merge_query_answer(std::string_view body, MetricsKey::Kind kind, QueryField field, std::uint64_t at,
                                MetricsMap& into) {
  auto doc = platform::json::parse(body);
  if (!doc) return parse_error(doc.error().detail.empty() ? doc.error().describe() : doc.error().detail);
  const auto* top = doc->if_object();
  if (!top) return parse_error("invalid type: expected an object with `data`");
  const auto* data = top->if_contains("data");
  if (!data) return parse_error("missing field `data`");
  if (!data->is_object()) return parse_error("invalid type: `data` is not an object");
  const auto* result = data->get_object().if_contains("result");
  if (!result) return parse_error("missing field `result`");
  if (!result->is_array()) return parse_error("invalid type: `result` is not an array");

  // Every element is checked before any is merged: a malformed answer adds nothing.
  struct Item {
    // Both members point into `doc`, which must stay alive and unchanged until the merging loop is
    // done.
    const bj::object* metric;
    std::string_view value;
  };
  std::vector<Item> items;
  items.reserve(result->get_array().size());
  for (const auto& r : result->get_array()) {
    const auto* o = r.if_object();
    if (!o) return parse_error("invalid type: a result is not an object");
    const auto* metric = o->if_contains("metric");
    if (!metric) return parse_error("missing field `metric`");
    if (!metric->is_object()) return parse_error("invalid type: `metric` is not an object");
    // Covers every label, even those not used later, because label() reads strings without
    // checking.
    for (const auto& kv : metric->get_object())
      if (!kv.value().is_string()) return parse_error(fmt::format("invalid type: label `{}` is not a text", std::string_view(kv.key())));
    const auto* value = o->if_contains("value");
    if (!value) return parse_error("missing field `value`");
    const auto* pair = value->if_array();
    if (!pair || pair->size() != 2) return parse_error("invalid type: `value` is not a pair of time and text");
    if (!(*pair)[0].is_number()) return parse_error("invalid type: the time of `value` is not a number");
    if (!(*pair)[1].is_string()) return parse_error("invalid type: the sample of `value` is not a text");
    items.push_back({&metric->get_object(), std::string_view((*pair)[1].get_string())});
  }
  for (const auto& item : items) {
    double v = 0;
    auto [end, ec] = std::from_chars(item.value.data(), item.value.data() + item.value.size(), v);
    // The whole text must be one finite number. "12abc" stops early, "1e999" is out of range,
    // "+Inf" fails on its plus sign, and "NaN" parses but is not finite; each drops this result
    // alone.
    if (ec != std::errc() || end != item.value.data() + item.value.size() || !std::isfinite(v)) continue;
    MetricsKey key;
    if (kind == MetricsKey::Kind::Pod) {
      auto ns = label(*item.metric, "namespace");
      auto pod = label(*item.metric, "pod");
      // A series aggregated without these labels cannot be assigned to a pod. Labels that are
      // present but empty are accepted.
      if (!ns || !pod) continue;
      key = MetricsKey::pod(std::string(*ns), std::string(*pod));
    } else {
      auto node = label(*item.metric, "node");
      if (!node) continue;
      key = MetricsKey::node(std::string(*node));
    }
    // An object already seen keeps its sample and its time. CPU 250 and then memory 1048576 for
    // the same pod end up in one sample; two results for the same object and field leave the later
    // value.
    auto [it, inserted] = into.try_emplace(std::move(key));
    if (inserted) it->second.at = at;
    set_field(it->second, field, v);
  }
  return {};
}

// The task keeps a reference to `source` across its waits, and its query table points into it, so
// the caller must keep the source alive until the task has finished.
platform::runtime::Task<Result<MetricsList>> run_prometheus_query(const PrometheusSource& source) {
  using Kind = MetricsKey::Kind;
  // Taken once before the first request, so all samples of a run carry the same time however long
  // the queries take.
  const std::uint64_t at = now_unix_millis();
  const auto& q = source.queries;
  struct Query {
    const std::string* text;
    Kind kind;
    QueryField field;
  };
  const Query order[] = {
      {&q.pod_cpu, Kind::Pod, QueryField::Cpu},        {&q.pod_memory, Kind::Pod, QueryField::Memory},
      {&q.pod_net_rx, Kind::Pod, QueryField::NetRx},   {&q.pod_net_tx, Kind::Pod, QueryField::NetTx},
      {&q.pod_fs_used, Kind::Pod, QueryField::FsUsed}, {&q.node_cpu, Kind::Node, QueryField::Cpu},
      {&q.node_memory, Kind::Node, QueryField::Memory}, {&q.node_net_rx, Kind::Node, QueryField::NetRx},
      {&q.node_net_tx, Kind::Node, QueryField::NetTx}, {&q.node_fs_used, Kind::Node, QueryField::FsUsed},
  };
  MetricsMap merged;
  for (const auto& query : order) {
    // A blank query switches its figure off. With all ten blank, no request is sent and the run
    // succeeds with an empty list.
    if (blank(*query.text)) continue;
    // The full address is built and parsed again just to obtain the request target, since the
    // client already holds the origin.
    auto url = parse_web_url(prometheus_query_url(source.base, *query.text));
    if (!url) co_return fail("prom.request", {{"error", "the query address is not valid"}}, "bad query address");
    platform::http::Request req;
    req.target = url->target;
    if (source.token) {
      std::string value = "Bearer ";
      value += source.token->view();
      req.headers.emplace_back("Authorization", std::move(value));
    }
    // Two layers of failure come back: an empty outer result means the time ran out, and an error
    // inside it means the request itself failed.
    auto answered = co_await platform::runtime::timeout(source.request_timeout, source.client.request(std::move(req)));
    if (!answered) {
      auto text = fmt::format("no complete answer from {} within {} ms", source.client.origin().authority(),
                              source.request_timeout.count());
      co_return fail("prom.request", {{"error", text}}, text);
    }
    auto& response = *answered;
    if (!response) {
      const auto& e = response.error();
      std::string text = e.detail.empty() ? e.describe() : e.detail;
      co_return fail("prom.request", {{"error", text}}, text);
    }
    // The body of a non-2xx answer is not read, so an explanation the server puts there does not
    // reach the message.
    if (response->status < 200 || response->status > 299)
      co_return fail("prom.status", {{"status", std::to_string(response->status)}},
                     fmt::format("status {}", response->status));
    if (auto merged_ok = merge_query_answer(response->body, query.kind, query.field, at, merged); !merged_ok)
      co_return std::unexpected(std::move(merged_ok).error());
  }
  MetricsList list;
  list.reserve(merged.size());
  // The map's order carries over: pods before nodes, then by namespace and name, following the
  // declaration order in MetricsKey.
  for (auto& [k, s] : merged) list.emplace_back(k, s);
  co_return list;
}

std::expected<std::optional<platform::creds::Secret>, std::string> load_prometheus_token(std::string_view id) {
  namespace creds = platform::creds;
  auto current = creds::entry(kPrometheusTokenService, id);
  if (!current) return std::unexpected(std::string(kNoTokenEntry));
  auto found = creds::read(*current);
  // A failed read returns here without asking the older service, so a store error is not mistaken
  // for a missing token.
  if (!found) return std::unexpected(creds::store_text(found.error()));
  if (*found) return std::move(*found);
  // Only a missing entry falls back; the old entry is read, never copied.
  auto old = creds::entry(kPrometheusTokenServiceOld, id);
  if (!old) return std::optional<creds::Secret>();
  auto legacy = creds::read(*old);
  if (!legacy) return std::optional<creds::Secret>();
  return std::move(*legacy);
}

std::expected<bool, std::string> set_prometheus_token(std::string_view id, std::optional<std::string> token) {
  namespace creds = platform::creds;
  // load_prometheus_token returns its text without this prefix; test_prometheus adds the same
  // words itself.
  const std::string prefix = "Schlüsselbund nicht verfügbar: ";
  // The argument's copy of the token is overwritten when it goes.
  std::optional<creds::Secret> held;
  if (token) held.emplace(std::move(*token));
  auto e = creds::entry(kPrometheusTokenService, id);
  if (!e) return std::unexpected(prefix + std::string(kNoTokenEntry));
  // A view into `held`, which therefore has to live until the write is done. " abc\n" is stored as
  // "abc"; an absent token and one of only white space both give an empty view and lead to the
  // removal below.
  std::string_view trimmed = held ? trim(held->view()) : std::string_view();
  if (!trimmed.empty()) {
    auto written = creds::write(*e, trimmed);
    if (!written) return std::unexpected(prefix + creds::store_text(written.error()));
    return true;
  }
  auto removed = creds::remove(*e);
  if (!removed) return std::unexpected(prefix + creds::store_text(removed.error()));
  return false;
}

}  // namespace k8s_core
