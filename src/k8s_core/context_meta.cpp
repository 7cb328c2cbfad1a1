/*
 * Turns the contexts.json text into a Document and back, and reads, changes and saves that
 * document on disk. On the way in, parse_contexts_document checks the raw text for repeated keys,
 * then nested readers fill the structs, and an error gathers its path as it passes back up through
 * under(). On the way out, mirrored writers build one JSON value, which becomes text before the
 * file is touched. A field of a record therefore has to agree in its reader, its writer and the
 * key tables for the duplicate check. No state is kept between calls; the caller owns the
 * Document.
 */
#include "k8s_core/context_meta.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>

#include "k8s_core/naming.hpp"
#include "platform/json.hpp"
#include "platform/json_record.hpp"
#include "platform/json_strict.hpp"

namespace k8s_core {

namespace bj = boost::json;
namespace fs = std::filesystem;
using platform::Error;
using platform::Result;
using platform::json::KeyPath;
using platform::json::Record;
using platform::json::under;

namespace {

constexpr std::string_view kColorExpected = "Farbe erwartet #rrggbb, war ";
constexpr std::string_view kInvalidDigit = "invalid digit found in string";
constexpr std::string_view kPathNotUtf8 = "path contains invalid UTF-8 characters";

bool one_of(std::string_view key, std::initializer_list<std::string_view> keys) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// A segment without a value stands for an array element, as in the tests for jumps and alerts
// below, so it matches no name.
bool named(const std::optional<std::string>& segment, std::string_view name) { return segment && *segment == name; }

// ---- keys given twice ----------------------------------------------------
// Every object of the document is a record except "contexts", which maps
// context ids (there the later entry wins). Values under keys the readers do
// not know are skipped whole, duplicates inside them included.

bool tunnel_keys(KeyPath rest, std::string_view key) {
  // The rest is the path below the tunnel object itself; empty means that the key stands directly
  // in the tunnel. meta_keys cuts the path down first, so this table serves both a context's
  // tunnel and the Prometheus connection's own.
  if (rest.empty()) return one_of(key, {"host", "port", "user", "identityFile", "keepaliveSeconds", "jumps"});
  // For contexts/a/tunnel/jumps/0 the rest is "jumps" plus an element segment, which puts the key
  // inside one hop. A hop has no keepaliveSeconds and no further jumps, as in
  // tunnel_hop_from_json.
  if (rest.size() == 2 && named(rest[0], "jumps") && !rest[1])
    return one_of(key, {"host", "port", "user", "identityFile"});
  return false;
}

bool rule_keys(KeyPath rest, std::string_view key) {
  // The alert rule's own predicates decide here and below, so its key lists are not repeated in
  // this table.
  if (rest.empty()) return alert_rule_field(key);
  if (!named(rest[0], "source")) return false;
  if (rest.size() == 1) return source_field(key);
  // Exactly two segments are left after this line, "source" and one more, so rest[1] can be read;
  // anything deeper counts as unknown.
  if (rest.size() != 2) return false;
  if (named(rest[1], "condition")) return log_condition_field(key);
  if (named(rest[1], "gvk")) return gvk_dto_field(key);
  if (named(rest[1], "predicate")) return predicate_field(key);
  return false;
}

// Takes the path below one context entry. Each branch that hands on to another table first drops
// the segments it has matched, so that table sees a path relative to its own object.
bool meta_keys(KeyPath rest, std::string_view key) {
  if (rest.empty())
    return one_of(key, {"displayName", "color", "icon", "pinned", "order", "isProduction", "tunnel", "alerts",
                        "prometheus"});
  if (named(rest[0], "tunnel")) return tunnel_keys(rest.subspan(1), key);
  // Two segments go, "alerts" and the element, which leaves the path within a single rule.
  if (named(rest[0], "alerts") && rest.size() >= 2 && !rest[1]) return rule_keys(rest.subspan(2), key);
  if (named(rest[0], "prometheus")) {
    // Size 1 is the prometheus object itself. It has to be settled first, because the tests below
    // read rest[1].
    if (rest.size() == 1) return one_of(key, {"url", "throughTunnel", "tunnel", "usesToken", "queries"});
    if (named(rest[1], "tunnel")) return tunnel_keys(rest.subspan(2), key);
    if (rest.size() == 2 && named(rest[1], "queries"))
      return one_of(key, {"podCpu", "podMemory", "nodeCpu", "nodeMemory", "podNetRx", "podNetTx", "nodeNetRx",
                          "nodeNetTx", "podFsUsed", "nodeFsUsed"});
  }
  return false;
}

// Tells parse_records whether the readers know this key at this path. For the path contexts, a,
// tunnel and the key "host", meta_keys gets just "tunnel", tunnel_keys gets an empty path, and the
// answer is true. A key added to a reader belongs in these tables too, so that giving it twice is
// noticed.
bool document_keys(KeyPath path, std::string_view key) {
  if (path.empty()) return one_of(key, {"contexts", "sources"});
  // The path "contexts" alone yields false: its keys are ids, and an id may be repeated without
  // this being a fault in itself. parse_contexts_document looks at such repeats later.
  if (!named(path[0], "contexts") || path.size() < 2 || !path[1]) return false;
  return meta_keys(path.subspan(2), key);
}

// ---- reading helpers -----------------------------------------------------

std::unexpected<Error> text_error(std::string message) {
  // The text goes in twice, as the message parameter and as the error's own text, so both ways of
  // showing the error say the same.
  return platform::fail("json.field", {{"message", message}}, message);
}

// Plain range tests keep the result independent of the locale. Letters of either case start at 10,
// so 'c' gives 2 + 10 = 12, and any other byte gives nothing.
std::optional<std::uint8_t> hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

// The path is taken as written; whether such a file exists is not looked at here.
Result<std::optional<fs::path>> optional_path(const Record& r, std::string_view key) {
  ORVU_TRY(auto text, r.optional_text(key));
  if (!text) return std::optional<fs::path>{};
  return std::optional<fs::path>{fs::path(*text)};
}

Result<std::vector<TunnelHop>> hops(const Record& r) {
  ORVU_TRY(const bj::array* jumps, r.array_or_absent("jumps"));
  if (!jumps) return std::vector<TunnelHop>{};
  // under() puts "jumps" in front of the path that a failing hop reports, so the error leads back
  // to the right place in the document.
  return under(platform::json::read_each<TunnelHop>(*jumps, tunnel_hop_from_json), "jumps");
}

// ---- writing helpers -----------------------------------------------------

bj::value optional_text(const std::optional<std::string>& s) {
  if (!s) return nullptr;
  return bj::value(*s);
}

// A native path on POSIX is a string of arbitrary bytes, while JSON text has to be UTF-8. Checking
// here gives an error about the path before any text is built.
Result<bj::value> path_text(const fs::path& p) {
  if (!platform::json::is_valid_utf8(p.native())) return text_error(std::string(kPathNotUtf8));
  return bj::value(p.native());
}

Result<bj::value> optional_path_text(const std::optional<fs::path>& p) {
  if (!p) return bj::value(nullptr);
  return path_text(*p);
}

CoreError parse_error(Error e) { return CoreError{CoreError::MetadataParse{std::move(e)}}; }

// A failed read or write: the operating system's text is what the user sees;
// the path stays in the parameters for the log.
CoreError store_error(const Error& e) {
  // Without an "error" parameter the error's own description is used, so the user does not get an
  // empty message.
  auto text = e.param("error");
  return CoreError{CoreError::MetadataStore{Error::make(e.key, e.params, text.empty() ? e.describe() : text)}};
}

}  // namespace

// ---- colour ----------------------------------------------------------------

std::expected<std::optional<ContextColor>, std::string> parse_context_color(const bj::value& v) {
  // Null is a success that holds no colour, which callers have to tell apart from a failure: the
  // outer expected is set and the inner optional is empty.
  if (v.is_null()) return std::optional<ContextColor>{};
  // wrong_kind makes a whole error, but this function reports plain text, so just the detail is
  // taken out of it.
  if (!v.is_string()) return std::unexpected(platform::json::wrong_kind("color", "a string", v).error().detail);
  std::string_view text = v.get_string();
  // One leading "#" is dropped at most. "##12345" still has six bytes left after that and fails at
  // the digit check instead.
  auto hex = text.starts_with('#') ? text.substr(1) : text;
  // The size counts bytes, not characters. The short form "#fff" leaves three and is refused, and
  // the message quotes the text as given, with its "#".
  if (hex.size() != 6) return std::unexpected(std::string(kColorExpected) + std::string(text));
  std::uint8_t channel[3];
  for (std::size_t i = 0; i < 3; ++i) {
    // Byte pairs: a pair that splits a multi-byte character holds a byte that
    // is no digit, and fails like any other non-digit.
    auto hi = hex_digit(hex[2 * i]);
    auto lo = hex_digit(hex[2 * i + 1]);
    if (!hi || !lo) return std::unexpected(std::string(kInvalidDigit));
    // Two digits cannot overflow the byte: "ff" gives 15 * 16 + 15 = 255, and "1a" gives 1 * 16 +
    // 10 = 26.
    channel[i] = static_cast<std::uint8_t>(*hi * 16 + *lo);
  }
  return std::optional<ContextColor>{ContextColor{channel[0], channel[1], channel[2]}};
}

// The padding to two digits matters: 255, 5, 160 becomes "#ff05a0", and without it the 5 would
// take one digit and parse_context_color would refuse the text.
std::string context_color_text(const ContextColor& c) { return fmt::format("#{:02x}{:02x}{:02x}", c.red, c.green, c.blue); }

// ---- Prometheus queries ----------------------------------------------------

PrometheusQueries default_prometheus_queries() {
  PrometheusQueries q;
  // The rate of a counter of CPU seconds is the number of cores in use, so the factor 1000 gives
  // millicores: 0.25 cores reads as 250. The filter on container leaves out series without a
  // container name, which would otherwise count the same usage again in the sum.
  q.pod_cpu = R"(sum by (namespace, pod) (rate(container_cpu_usage_seconds_total{container!="", pod!=""}[2m])) * 1000)";
  q.pod_memory = R"(sum by (namespace, pod) (container_memory_working_set_bytes{container!="", pod!=""}))";
  // The id "/" is the root control group, which covers the whole node, so no sum over single
  // containers is needed.
  q.node_cpu = R"(sum by (node) (rate(container_cpu_usage_seconds_total{id="/"}[2m])) * 1000)";
  q.node_memory = R"(sum by (node) (container_memory_working_set_bytes{id="/"}))";
  // There is no filter on container here, unlike for CPU and memory, because network traffic is
  // counted for the pod's shared network namespace and not per container.
  q.pod_net_rx = R"(sum by (namespace, pod) (rate(container_network_receive_bytes_total[2m])))";
  q.pod_net_tx = R"(sum by (namespace, pod) (rate(container_network_transmit_bytes_total[2m])))";
  q.node_net_rx = R"(sum by (node) (rate(container_network_receive_bytes_total{id="/"}[2m])))";
  q.node_net_tx = R"(sum by (node) (rate(container_network_transmit_bytes_total{id="/"}[2m])))";
  q.pod_fs_used = R"(sum by (namespace, pod) (container_fs_usage_bytes{container!=""}))";
  // Used space is worked out as size minus available. Blocks reserved for the superuser are not in
  // the available figure, so they count as used.
  q.node_fs_used =
      R"(sum by (node) (node_filesystem_size_bytes{mountpoint="/"}      - node_filesystem_avail_bytes{mountpoint="/"}))";
  return q;
}

// Reads a queries object that is present. An absent one does not get here, and
// prometheus_config_from_json then keeps the full default set.
Result<PrometheusQueries> prometheus_queries_from_json(const bj::value& v) {
  ORVU_TRY(Record r, Record::of(v, "queries"));
  auto defaults = default_prometheus_queries();
  PrometheusQueries q;
  // These four are required once the object exists: an object with podCpu alone fails at podMemory
  // and does not fall back to the default.
  ORVU_TRY(q.pod_cpu, r.text("podCpu"));
  ORVU_TRY(q.pod_memory, r.text("podMemory"));
  ORVU_TRY(q.node_cpu, r.text("nodeCpu"));
  ORVU_TRY(q.node_memory, r.text("nodeMemory"));
  // From here on a missing key takes its default, so an object that holds just the four queries
  // above is still complete.
  ORVU_TRY(q.pod_net_rx, r.text_or("podNetRx", defaults.pod_net_rx));
  ORVU_TRY(q.pod_net_tx, r.text_or("podNetTx", defaults.pod_net_tx));
  ORVU_TRY(q.node_net_rx, r.text_or("nodeNetRx", defaults.node_net_rx));
  ORVU_TRY(q.node_net_tx, r.text_or("nodeNetTx", defaults.node_net_tx));
  ORVU_TRY(q.pod_fs_used, r.text_or("podFsUsed", defaults.pod_fs_used));
  ORVU_TRY(q.node_fs_used, r.text_or("nodeFsUsed", defaults.node_fs_used));
  return q;
}

// boost::json::object keeps the order of insertion, so the order of these assignments is the order
// of the keys in the file. The same holds for the other writers below.
bj::value prometheus_queries_to_json(const PrometheusQueries& q) {
  bj::object o;
  o["podCpu"] = q.pod_cpu;
  o["podMemory"] = q.pod_memory;
  o["nodeCpu"] = q.node_cpu;
  o["nodeMemory"] = q.node_memory;
  o["podNetRx"] = q.pod_net_rx;
  o["podNetTx"] = q.pod_net_tx;
  o["nodeNetRx"] = q.node_net_rx;
  o["nodeNetTx"] = q.node_net_tx;
  o["podFsUsed"] = q.pod_fs_used;
  o["nodeFsUsed"] = q.node_fs_used;
  return o;
}

// ---- tunnels -----------------------------------------------------------------

Result<TunnelHop> tunnel_hop_from_json(const bj::value& v) {
  ORVU_TRY(Record r, Record::of(v, "jump"));
  TunnelHop h;
  ORVU_TRY(h.host, r.text("host"));
  // A missing port means 22, the same value the struct starts with. The type argument bounds the
  // number to 16 bits.
  ORVU_TRY(h.port, r.whole_or<std::uint16_t>("port", kDefaultSshPort));
  ORVU_TRY(h.user, r.text("user"));
  ORVU_TRY(h.identity_file, optional_path(r, "identityFile"));
  return h;
}

Result<TunnelConfig> tunnel_config_from_json(const bj::value& v) {
  ORVU_TRY(Record r, Record::of(v, "tunnel"));
  TunnelConfig t;
  ORVU_TRY(t.host, r.text("host"));
  ORVU_TRY(t.port, r.whole_or<std::uint16_t>("port", kDefaultSshPort));
  ORVU_TRY(t.user, r.text("user"));
  ORVU_TRY(t.identity_file, optional_path(r, "identityFile"));
  // There is no default for the keepalive: a missing one stays empty, which the struct keeps apart
  // from a given 0.
  ORVU_TRY(t.keepalive_seconds, r.optional_whole<std::uint64_t>("keepaliveSeconds"));
  ORVU_TRY(t.jumps, hops(r));
  return t;
}

Result<bj::value> tunnel_hop_to_json(const TunnelHop& h) {
  bj::object o;
  o["host"] = h.host;
  o["port"] = h.port;
  o["user"] = h.user;
  // The identity file is the one part of a hop that can fail to be written, and the reason why
  // this function returns a Result.
  ORVU_TRY(o["identityFile"], optional_path_text(h.identity_file));
  return bj::value(std::move(o));
}

Result<bj::value> tunnel_config_to_json(const TunnelConfig& t) {
  bj::object o;
  o["host"] = t.host;
  o["port"] = t.port;
  o["user"] = t.user;
  ORVU_TRY(o["identityFile"], optional_path_text(t.identity_file));
  // The test is for presence, not for the number, so a keepalive of 0 is written as 0. Both
  // branches are spelled as bj::value because the conditional operator needs a common type.
  o["keepaliveSeconds"] = t.keepalive_seconds ? bj::value(*t.keepalive_seconds) : bj::value(nullptr);
  bj::array jumps;
  for (const auto& h : t.jumps) {
    // One hop that cannot be written fails the whole tunnel, so no shortened chain of jumps
    // reaches the file.
    ORVU_TRY(auto j, tunnel_hop_to_json(h));
    jumps.push_back(std::move(j));
  }
  o["jumps"] = std::move(jumps);
  return bj::value(std::move(o));
}

// ---- Prometheus --------------------------------------------------------------

Result<PrometheusConfig> prometheus_config_from_json(const bj::value& v) {
  ORVU_TRY(Record r, Record::of(v, "prometheus"));
  PrometheusConfig p;
  ORVU_TRY(p.url, r.text("url"));
  ORVU_TRY(p.through_tunnel, r.boolean_or("throughTunnel", true));
  // prometheus_config_to_json writes null when there is no own tunnel, so null has to read back as
  // none here.
  ORVU_TRY(const bj::value* tunnel, r.optional_object("tunnel"));
  if (tunnel) {
    ORVU_TRY(p.tunnel, under(tunnel_config_from_json(*tunnel), "tunnel"));
  }
  ORVU_TRY(p.uses_token, r.boolean_or("usesToken", false));
  ORVU_TRY(const bj::value* queries, r.object_or_absent("queries"));
  // Without the object p.queries stays as the struct initialises it, with the default set.
  if (queries) {
    ORVU_TRY(p.queries, under(prometheus_queries_from_json(*queries), "queries"));
  }
  return p;
}

Result<bj::value> prometheus_config_to_json(const PrometheusConfig& p) {
  bj::object o;
  o["url"] = p.url;
  o["throughTunnel"] = p.through_tunnel;
  // A branch instead of a conditional expression, because ORVU_TRY is a statement that can leave
  // the function.
  if (p.tunnel) {
    ORVU_TRY(o["tunnel"], tunnel_config_to_json(*p.tunnel));
  } else {
    o["tunnel"] = nullptr;
  }
  o["usesToken"] = p.uses_token;
  o["queries"] = prometheus_queries_to_json(p.queries);
  return bj::value(std::move(o));
}

// ---- context metadata ----------------------------------------------------------

Result<ContextMeta> context_meta_from_json(const bj::value& v) {
  ORVU_TRY(Record r, Record::of(v, "context"));
  ContextMeta m;
  ORVU_TRY(m.display_name, r.optional_text("displayName"));
  // The raw value is fetched without a type check, since parse_context_color itself decides about
  // null and about wrong kinds.
  if (const bj::value* color = r.get("color")) {
    auto parsed = parse_context_color(*color);
    // The colour rule reports bare text. It is turned into a "json.field" error first, so that
    // under() can add the key as it does for the other fields.
    if (!parsed) return std::unexpected(under(text_error(std::move(parsed).error()).error(), "color"));
    m.color = *parsed;
  }
  ORVU_TRY(m.icon, r.optional_text("icon"));
  ORVU_TRY(m.pinned, r.boolean_or("pinned", false));
  ORVU_TRY(m.order, r.whole_or<std::uint32_t>("order", 0));
  ORVU_TRY(m.is_production, r.boolean_or("isProduction", false));
  ORVU_TRY(const bj::value* tunnel, r.optional_object("tunnel"));
  if (tunnel) {
    ORVU_TRY(m.tunnel, under(tunnel_config_from_json(*tunnel), "tunnel"));
  }
  ORVU_TRY(const bj::array* alerts, r.array_or_absent("alerts"));
  if (alerts) {
    // A single rule that cannot be read fails the context, and with it the document, instead of
    // being dropped; a later save would otherwise lose it.
    ORVU_TRY(m.alerts, under(platform::json::read_each<AlertRule>(*alerts, alert_rule_from_json), "alerts"));
  }
  ORVU_TRY(const bj::value* prometheus, r.optional_object("prometheus"));
  if (prometheus) {
    ORVU_TRY(m.prometheus, under(prometheus_config_from_json(*prometheus), "prometheus"));
  }
  return m;
}

// Mirrors context_meta_from_json key by key. Fields without a value are written as null, so an
// entry has the same set of keys whatever is filled in.
Result<bj::value> context_meta_to_json(const ContextMeta& m) {
  bj::object o;
  o["displayName"] = optional_text(m.display_name);
  o["color"] = m.color ? bj::value(context_color_text(*m.color)) : bj::value(nullptr);
  o["icon"] = optional_text(m.icon);
  o["pinned"] = m.pinned;
  o["order"] = m.order;
  o["isProduction"] = m.is_production;
  if (m.tunnel) {
    ORVU_TRY(o["tunnel"], tunnel_config_to_json(*m.tunnel));
  } else {
    o["tunnel"] = nullptr;
  }
  o["alerts"] = alert_rules_to_json(m.alerts);
  if (m.prometheus) {
    ORVU_TRY(o["prometheus"], prometheus_config_to_json(*m.prometheus));
  } else {
    o["prometheus"] = nullptr;
  }
  return bj::value(std::move(o));
}

// ---- the document ----------------------------------------------------------------

Result<Document> document_from_json(const bj::value& v) {
  ORVU_TRY(Record r, Record::of(v, "document"));
  Document d;
  ORVU_TRY(const bj::value* contexts, r.object_or_absent("contexts"));
  if (contexts) {
    // The parsed object keeps only the later of two entries with one id.
    for (const auto& kv : contexts->get_object()) {
      // The path grows from the inside out: the reader reports color, the inner under() adds the
      // id and the outer one "contexts", so a bad colour of context a is found at contexts, a,
      // color.
      ORVU_TRY(auto meta, under(under(context_meta_from_json(kv.value()), kv.key()), "contexts"));
      d.contexts.insert_or_assign(std::string(kv.key()), std::move(meta));
    }
  }
  ORVU_TRY(const bj::array* sources, r.array_or_absent("sources"));
  if (sources) {
    auto read = platform::json::read_each<fs::path>(*sources, [](const bj::value& s) -> Result<fs::path> {
      // The elements are bare texts and not records, so their kind is checked by hand before
      // get_string.
      if (!s.is_string()) return platform::json::wrong_kind("sources", "a string", s);
      return fs::path(std::string(s.get_string()));
    });
    ORVU_TRY(d.sources, under(std::move(read), "sources"));
  }
  return d;
}

Result<bj::value> document_to_json(const Document& d) {
  bj::object contexts;
  // The map is walked in ascending order of id, so the same document gives the same text whatever
  // order its entries were added in.
  for (const auto& [id, meta] : d.contexts) {
    ORVU_TRY(auto m, context_meta_to_json(meta));
    contexts[id] = std::move(m);
  }
  bj::array sources;
  for (const auto& s : d.sources) {
    ORVU_TRY(auto p, path_text(s));
    sources.push_back(std::move(p));
  }
  bj::object o;
  o["contexts"] = std::move(contexts);
  o["sources"] = std::move(sources);
  return bj::value(std::move(o));
}

// Works in three steps: parse with the check for repeated keys, build the Document, then check the
// entries that a later one with the same id has replaced. The first fault found ends the reading,
// and no partial Document is returned.
MetaResult<Document> parse_contexts_document(std::string_view text) {
  auto v = platform::json::parse_records(text, document_keys);
  if (!v) return std::unexpected(parse_error(std::move(v).error()));
  // This fails unless the top value is an object, which the call of get_object further down relies
  // on.
  auto d = document_from_json(*v);
  // The reader knows just the path of a fault in the parsed value; the original text is needed to
  // find its line and column.
  if (!d) return std::unexpected(parse_error(platform::json::with_position(d.error(), text)));
  // The later entry of an id given twice counts, but the earlier one is part
  // of the document too: a broken one makes the document invalid.
  if (const auto* contexts = v->get_object().if_contains("contexts")) {
    // members lists the entries as they stand in the text, repeats included, while the parsed
    // object has merged them. More entries than keys therefore means that some id occurs twice.
    auto entries = platform::json::members(text, "/contexts");
    if (entries.size() > contexts->get_object().size()) {
      std::map<std::string_view, std::size_t> last;
      // Later indexes overwrite earlier ones. With the ids a, b, a the map ends as a = 2 and b =
      // 1, so entry 0 is the one left to check below.
      for (std::size_t i = 0; i < entries.size(); ++i) last[entries[i].key] = i;
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (last[entries[i].key] == i) continue;
        const auto& e = entries[i];
        // The parsed object no longer holds the replaced entry, so its value is cut out of the
        // text and parsed again. The result is checked and then discarded.
        auto value = platform::json::parse(text.substr(e.offset, e.size));
        if (!value) return std::unexpected(parse_error(std::move(value).error()));
        auto shadowed = context_meta_from_json(*value);
        // Positions inside the cut-out value start at its own beginning; passing e.offset makes
        // the reported line and column those of the whole text.
        if (!shadowed)
          return std::unexpected(parse_error(platform::json::with_position(shadowed.error(), text, e.offset)));
      }
    }
  }
  return std::move(*d);
}

MetaResult<std::string> serialize_contexts_document(const Document& d) {
  auto v = document_to_json(d);
  if (!v) return std::unexpected(parse_error(std::move(v).error()));
  auto text = platform::json::pretty(*v);
  // Texts in memory came from JSON or from paths checked above; should one
  // not be UTF-8 after all, writing it would leave a file no launch can read.
  if (!platform::json::is_valid_utf8(text))
    return std::unexpected(parse_error(text_error("text contains invalid UTF-8 characters").error()));
  return text;
}

MetaResult<Document> read_contexts_file(const fs::path& path) {
  auto bytes = platform::json::read_document_bytes(path);
  if (!bytes) return std::unexpected(store_error(bytes.error()));
  // The read has three outcomes: an error, success without bytes because there is no file, and the
  // bytes. The second is a normal first start and not a failure.
  if (!*bytes) return Document{};
  return parse_contexts_document(**bytes);
}

std::optional<fs::path> contexts_file_path() { return config_dir_with_migration(kContextsFileName); }

MetaResult<Document> load_contexts_document(const std::optional<fs::path>& path) {
  // No path is an error of its own here, unlike a path without a file, which gives an empty
  // document.
  if (!path) return std::unexpected(CoreError{CoreError::NoConfigDir{}});
  return read_contexts_file(*path);
}

MetaResult<void> save_contexts_file(const fs::path& metadata_path, const Document& document) {
  // Serialised first, so that a document that cannot be written touches
  // nothing on disk.
  ORVU_TRY(auto text, serialize_contexts_document(document));
  auto written =
      platform::json::write_file_atomic(metadata_path, text, platform::json::FailedRename::KeepTemp);
  // store_error marks this as a fault of the file system, while a failure to serialise above keeps
  // its MetadataParse kind.
  if (!written) return std::unexpected(store_error(written.error()));
  return {};
}

ContextMeta get_context_meta(const ContextMetaMap& contexts, std::string_view id) {
  // The map compares std::string keys and has no transparent comparator, so find needs a real
  // string made from the view.
  auto it = contexts.find(std::string(id));
  // An unknown id adds nothing to the map, as operator[] would. Since the result is a copy, a
  // change to it counts once it goes through put_context_meta.
  return it == contexts.end() ? ContextMeta{} : it->second;
}

MetaResult<void> put_context_meta(Document& document, const fs::path& metadata_path, std::string id,
                                  ContextMeta meta) {
  // Memory changes before the save is tried. A caller that wants the old entry back after a
  // failure has to keep a copy, as change_alert_rules does.
  document.contexts.insert_or_assign(std::move(id), std::move(meta));
  return save_contexts_file(metadata_path, document);
}

}  // namespace k8s_core
