#include "k8s_app/metrics_commands.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include <algorithm>
#include <utility>
#include <vector>

#include "k8s_core/metrics.hpp"
#include "k8s_core/session.hpp"
#include "k8s_core/session_registry.hpp"

namespace k8s_app {

using k8s_core::AppState;

namespace {

// The store of the context's session; null without one.
std::shared_ptr<k8s_core::MetricsStore> store_of(const AppState& state, const std::string& context) {
  auto session = k8s_core::find_session(state.sessions, context);
  if (!session) return nullptr;
  return session->metrics();
}

JsonText samples_text(const std::vector<k8s_core::Sample>& samples) {
  JsonText out;
  out.text.reserve(samples.size() * 120 + 2);
  out.text += '[';
  bool first = true;
  for (const auto& s : samples) {
    if (!first) out.text += ',';
    first = false;
    k8s_core::append_sample_json(out.text, s);
  }
  out.text += ']';
  return out;
}

// A key as a JSON string. Kubernetes names need no escaping; anything else
// goes through the JSON writer.
void append_key(std::string& out, const std::string& key) {
  const bool plain = std::none_of(key.begin(), key.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\' || static_cast<unsigned char>(c) >= 0x80;
  });
  if (!plain) {
    out += boost::json::serialize(boost::json::string_view(key));
    return;
  }
  out += '"';
  out += key;
  out += '"';
}

}  // namespace

// Written as text: the snapshot of a large cluster holds tens of thousands of
// objects and is answered on the main thread.
JsonText metrics_snapshot(std::shared_ptr<AppState> state, std::string context) {
  auto store = store_of(*state, context);
  if (!store || !k8s_core::metrics_available(*store)) return JsonText{"null"};
  const auto usage = k8s_core::latest_usage_map(*store);
  JsonText out;
  out.text.reserve(usage.size() * 160 + 2);
  out.text += '{';
  bool first = true;
  for (const auto& [key, sample] : usage) {
    if (!first) out.text += ',';
    first = false;
    append_key(out.text, key);
    out.text += ':';
    k8s_core::append_sample_json(out.text, sample);
  }
  out.text += '}';
  return out;
}

JsonText metrics_series(std::shared_ptr<AppState> state, std::string context, std::optional<std::string> ns,
                        std::string name) {
  auto store = store_of(*state, context);
  if (!store) return JsonText{"[]"};
  // Without a namespace the node of that name, even when a pod is named so too.
  auto key = ns ? k8s_core::MetricsKey::pod(std::move(*ns), std::move(name)) : k8s_core::MetricsKey::node(std::move(name));
  return samples_text(k8s_core::metrics_history(*store, key));
}

JsonText cluster_metrics(std::shared_ptr<AppState> state, std::string context) {
  auto store = store_of(*state, context);
  if (!store) return JsonText{"[]"};
  return samples_text(store->cluster_usage());
}

void add_metrics_commands(CommandTable& table) {
  const std::string module = "k8s_app_lib::commands";
  auto app = [] { return state<AppState>("state", "AppState"); };
  table.add(sync_command("metrics_snapshot", module, &metrics_snapshot, app(), text("context")));
  table.add(sync_command("metrics_series", module, &metrics_series, app(), text("context"), opt_text("namespace"),
                         text("name")));
  table.add(sync_command("cluster_metrics", module, &cluster_metrics, app(), text("context")));
}

}  // namespace k8s_app
