/*
 * Reads port numbers and names out of an object's JSON and answers them as a sorted list without
 * duplicates. object_ports gets the session, finds the object in its store and hands the JSON to
 * port_suggestions, which needs no session. The small helpers take null pointers and return
 * nothing for a missing or wrongly typed part, so an unexpected shape yields fewer suggestions and
 * no error.
 */
#include "k8s_app/port_commands.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "k8s_core/session.hpp"
#include "k8s_core/session_connect.hpp"
#include "k8s_core/stored_object.hpp"
#include "k8s_core/target.hpp"

namespace k8s_app {

namespace bj = boost::json;
using k8s_core::AppState;

namespace {

constexpr std::string_view kModule = "k8s_app_lib::forward";

struct Suggestion {
  std::uint16_t port;
  // Either a JSON string or null, ready to be put into the answer.
  bj::value name;
};

// A port number as the object holds it: an integer 0-65,535 (a JSON number
// with a fraction, a negative one or text is no port).
std::optional<std::uint16_t> port_number(const bj::value* v) {
  if (!v) return std::nullopt;
  // The range is checked before the cast, since 65536 would otherwise wrap to 0. Boost.JSON keeps
  // signed and unsigned integers as separate kinds, so both are tried.
  if (v->is_int64() && v->get_int64() >= 0 && v->get_int64() <= 65535)
    return static_cast<std::uint16_t>(v->get_int64());
  if (v->is_uint64() && v->get_uint64() <= 65535) return static_cast<std::uint16_t>(v->get_uint64());
  return std::nullopt;
}

// Null if the parent is null or no object, or if the key is absent or holds no array; callers can
// chain it without checks.
const bj::array* array_at(const bj::value* parent, std::string_view key) {
  const auto* o = parent ? parent->if_object() : nullptr;
  const auto* v = o ? o->if_contains(key) : nullptr;
  return v ? v->if_array() : nullptr;
}

// Appends to out, so several arrays can be gathered into one list; an element without a usable
// port is skipped, not fatal.
void collect(const bj::array* ports, std::string_view number_key, std::vector<Suggestion>& out) {
  if (!ports) return;
  for (const auto& p : *ports) {
    const auto* o = p.if_object();
    if (!o) continue;
    auto port = port_number(o->if_contains(number_key));
    if (!port) continue;
    const auto* name = o->if_contains("name");
    out.push_back({*port, name && name->is_string() ? *name : bj::value(nullptr)});
  }
}

}  // namespace

bj::array port_suggestions(const bj::value& object) {
  const auto* o = object.if_object();
  const bj::value* spec = o ? o->if_contains("spec") : nullptr;
  std::vector<Suggestion> found;
  collect(array_at(spec, "ports"), "port", found);
  if (const auto* containers = array_at(spec, "containers"))
    for (const auto& c : *containers) collect(array_at(&c, "ports"), "containerPort", found);
  // Stability decides which name survives: equal ports stay in the order found, and the loop below
  // keeps the first. Ports 443, 80 "http", 80 "alt" become 80 "http", 80 "alt", 443, and the
  // answer is 80 "http" and 443.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.port < b.port; });
  bj::array out;
  const Suggestion* before = nullptr;
  for (const auto& s : found) {
    if (before && before->port == s.port) continue;
    out.push_back(bj::object{{"port", s.port}, {"name", s.name}});
    // Points into found, which must not change while the loop runs.
    before = &s;
  }
  return out;
}

boost::asio::awaitable<platform::Result<bj::value>> object_ports(std::shared_ptr<AppState> state, std::string context,
                                                                 k8s_core::Gvk gvk,
                                                                 std::optional<std::string> namespace_,
                                                                 std::string name) {
  auto session = co_await k8s_core::session_for_context(state, context);
  if (!session) co_return std::unexpected(verbatim(k8s_core::to_text(session.error())));
  auto copy = k8s_core::find_stored_object(*(*session)->hub(), gvk, namespace_, name);
  // Here a missing object is an error that carries its name, while an object without ports gives
  // an empty array.
  if (!copy) co_return std::unexpected(platform::Error::make("ipc.notInStore", {{"name", name}}));
  co_return port_suggestions(copy->object);
}

void add_port_commands(CommandTable& table) {
  const std::string module(kModule);
  table.add(async_command("object_ports", module, &object_ports, state<AppState>("state", "AppState"),
                          text("context"), record<k8s_core::Gvk>("gvk", "Gvk", &k8s_core::gvk_from_json),
                          opt_text("namespace"), text("name")));
}

}  // namespace k8s_app
