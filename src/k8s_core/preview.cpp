/*
 * Builds previews of Commands by letting the API server dry-run them and diffing YAML from before
 * and after, and keeps them for a session. prepare_preview discovers the resource type and hands
 * over to plan_command, which reads the target, sends the dry run through send_command_write and
 * compares the two texts. Only a complete plan gets an id and enters the PreviewStore, whose map
 * is guarded by a mutex. The request builder takes the dry-run flag as a parameter, so a dry run
 * and a real write of a Command share the same body.
 */
#include "k8s_core/preview.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>

#include "k8s_core/export_cleaning.hpp"
#include "k8s_core/json_lookup.hpp"
#include "k8s_core/manifest.hpp"
#include "k8s_core/session.hpp"
#include "k8s_core/subscription_hub.hpp"
#include "orvu_transport/catalog.hpp"
#include "platform/yaml.hpp"

namespace k8s_core {

namespace bj = boost::json;
namespace kube = platform::kube;
using json_lookup::object_at;
using json_lookup::string_at;

namespace {

// The annotation a rollout restart stamps into the pod template.
constexpr std::string_view kRestartedAt = "kubectl.kubernetes.io/restartedAt";

std::unexpected<CoreError> request_failed(const platform::Error& e) {
  return std::unexpected(CoreError{CoreError::Command{kube::error_text(e)}});
}

std::expected<std::string, CoreError> yaml_text(const bj::value& object) {
  auto text = platform::yaml::write(object);
  if (!text) return std::unexpected(CoreError{CoreError::Manifest{text.error().detail, {}}});
  return std::move(*text);
}

// The object an apply sends: the manifest's one mapping, with apiVersion and
// kind from the Command's gvk when it names neither.
std::expected<bj::value, CoreError> apply_body(const ApplyCommand& c, const Gvk& g) {
  auto doc = single_manifest_document(c.manifest);
  if (!doc) return std::unexpected(std::move(doc).error());
  bj::object* o = doc->if_object();
  // A list or a lone value names no object, as describe_manifest says of it.
  if (!o) return std::unexpected(CoreError{CoreError::Manifest{{}, "manifest.noApiVersion"}});
  // A manifest that names just one of the two goes out as it is, so the gap is not hidden by a
  // guess. Group "apps" with version "v1" gives "apps/v1"; the core group is empty and gives plain
  // "v1".
  if (!o->contains("apiVersion") && !o->contains("kind")) {
    (*o)["apiVersion"] = g.group.empty() ? g.version : g.group + "/" + g.version;
    (*o)["kind"] = g.kind;
  }
  return std::move(*doc);
}

}  // namespace

// The parameters are taken by value so that they live in the coroutine frame across each
// suspension; the pointers into `command` below rely on that.
platform::runtime::Task<std::expected<bj::value, CoreError>> send_command_write(ApiHandle api, Gvk gvk,
                                                                              Command command, std::string name,
                                                                              bool dry_run,
                                                                              std::optional<std::string> delete_uid) {
  platform::Result<bj::value> written;
  if (std::holds_alternative<DeleteCommand>(command)) {
    kube::DeleteOptions options;
    options.dry_run = dry_run;
    // With a uid set, the API server refuses the delete if the name now belongs to a re-created
    // object.
    options.precondition_uid = std::move(delete_uid);
    written = co_await api.client.remove(api.resource, std::move(name), options);
  } else if (const auto* apply = std::get_if<ApplyCommand>(&command)) {
    auto body = apply_body(*apply, gvk);
    // A manifest that cannot be used ends here, before any request is sent.
    if (!body) co_return std::unexpected(std::move(body).error());
    kube::ApplyOptions options = field_manager_params();
    options.dry_run = dry_run;
    written = co_await api.client.apply(api.resource, std::move(name), std::move(*body), options);
  } else {
    // Merge and JSON patches go without a field manager.
    kube::WriteOptions options;
    options.dry_run = dry_run;
    // Each branch below must fill the body, since it is dereferenced without a check when the
    // patch is sent.
    std::optional<bj::value> body;
    kube::PatchType type = kube::PatchType::Merge;
    if (const auto* c = std::get_if<ScaleCommand>(&command)) {
      // A merge patch touches only the members it names: {"spec": {"replicas": 3}} leaves the rest
      // of the spec alone.
      body = bj::object{{"spec", bj::object{{"replicas", c->replicas}}}};
    } else if (const auto* c = std::get_if<RolloutRestartCommand>(&command)) {
      // The new value changes the pod template, and that is what makes the controller replace the
      // pods.
      bj::object annotations;
      annotations[kRestartedAt] = c->timestamp;
      body = bj::object{{"spec", bj::object{{"template", bj::object{{"metadata", bj::object{{"annotations",
                                                                                             std::move(annotations)}}}}}}}};
    } else if (const auto* c = std::get_if<CordonCommand>(&command)) {
      body = bj::object{{"spec", bj::object{{"unschedulable", c->cordon}}}};
    } else if (const auto* c = std::get_if<RolloutUndoCommand>(&command)) {
      // In a JSON patch, "add" on an existing member replaces it whole, so template fields and
      // annotations missing from the stored revision disappear; a merge patch would keep them.
      // Unlike "replace", it also works when the object has no annotations yet.
      type = kube::PatchType::Json;
      body = bj::array{bj::object{{"op", "add"}, {"path", "/spec/template"}, {"value", c->template_}},
                       bj::object{{"op", "add"}, {"path", "/metadata/annotations"}, {"value", c->annotations}}};
    }
    written = co_await api.client.patch(api.resource, std::move(name), type, std::move(*body), options);
  }
  if (!written) co_return request_failed(written.error());
  co_return std::move(*written);
}


std::string_view risk_name(Risk risk) {
  switch (risk) {
    case Risk::ReadOnly: return "readOnly";
    case Risk::Destructive: return "destructive";
    case Risk::Mutating: break;
  }
  return "mutating";
}

std::string_view risk_log_form(Risk risk) {
  switch (risk) {
    case Risk::ReadOnly: return "ReadOnly";
    case Risk::Destructive: return "Destructive";
    case Risk::Mutating: break;
  }
  return "Mutating";
}

bj::value to_json(const Preview& p) {
  bj::object o;
  o.reserve(8);
  o.emplace("id", p.id);
  o.emplace("description", p.description);
  o.emplace("risk", risk_name(p.risk));
  o.emplace("diff", to_json(p.diff));
  o.emplace("unchanged", p.unchanged);
  o.emplace("creates", p.creates);
  o.emplace("typedConfirmation", p.typed_confirmation);
  // The key is present even without a word; prepare_preview sets a word exactly when
  // typedConfirmation is true.
  o.emplace("confirmationWord", p.confirmation_word ? bj::value(*p.confirmation_word) : bj::value(nullptr));
  return o;
}

void PreviewStore::insert(StoredPreview preview) {
  std::lock_guard lock(mutex_);
  const auto id = preview.id;
  previews_.insert_or_assign(id, std::move(preview));
}

std::optional<StoredPreview> PreviewStore::take(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  // Lookup and removal happen under one lock, so of two simultaneous calls with the same id one
  // gets the preview and the other gets nothing.
  auto node = previews_.extract(id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

std::size_t PreviewStore::size() const {
  std::lock_guard lock(mutex_);
  return previews_.size();
}

// Works on its own copy, so the caller's object keeps its uid and status. The removed fields are
// set by the server and would show up as changes nobody asked for: a spec edit that raises
// generation from 4 to 5 should show only the edit.
std::expected<std::string, CoreError> diff_text(bj::value object) {
  strip_managed_metadata(object);
  if (bj::object* o = object.if_object()) {
    if (auto* meta = o->if_contains("metadata"); meta && meta->is_object()) {
      for (auto key : {"uid", "creationTimestamp", "resourceVersion", "generation"}) meta->get_object().erase(key);
    }
    o->erase("status");
  }
  return yaml_text(object);
}

platform::runtime::Task<std::expected<CommandPlan, CoreError>> plan_command(ApiHandle api, Gvk gvk, Command command,
                                                                          std::string name) {
  CommandPlan plan;
  {
    std::string read_name = name;
    auto read = co_await api.client.get(api.resource, std::move(read_name));
    // A 404 is not yet a failure: it leaves plan.object empty, which for an apply means that the
    // object will be created.
    if (read) {
      plan.object = std::move(*read);
    } else if (kube::status_code(read.error()) != 404) {
      co_return request_failed(read.error());
    }
  }
  // Past this check only an apply can lack an object, which is why the delete branch below
  // dereferences plan.object freely.
  if (!plan.object && !std::holds_alternative<ApplyCommand>(command))
    co_return std::unexpected(CoreError{CoreError::Command{orvu_transport::translate("cmd.notFound", {{"name", name}})}});

  // A side left empty shapes the diff: a delete never fills `after`, so every line is removed, and
  // a creating apply never fills `before`, so every line is added.
  std::string before, after;
  // The dry run; a delete carries no precondition here.
  auto written = co_await send_command_write(api, gvk, command, name, true, std::nullopt);
  // For a delete only the success of the dry run matters; the returned object is not used.
  if (!written) co_return std::unexpected(std::move(written).error());
  if (std::holds_alternative<DeleteCommand>(command)) {
    // The export text: status and uid stay, every line goes.
    bj::value exported = *plan.object;
    strip_managed_metadata(exported);
    auto text = yaml_text(exported);
    if (!text) co_return std::unexpected(std::move(text).error());
    before = std::move(*text);
  } else {
    if (plan.object) {
      auto text = diff_text(*plan.object);
      if (!text) co_return std::unexpected(std::move(text).error());
      before = std::move(*text);
    }
    auto text = diff_text(std::move(*written));
    if (!text) co_return std::unexpected(std::move(text).error());
    after = std::move(*text);
  }
  plan.lines = line_diff(before, after);
  co_return plan;
}

platform::runtime::Task<std::expected<Preview, CoreError>> prepare_preview(std::shared_ptr<ClusterSession> session,
                                                                         Command command) {
  // The reference stays valid across the awaits because the `session` parameter keeps the session
  // alive in the coroutine frame.
  PreviewStore& store = session->previews();
  const Gvk gvk = command_gvk(command);
  auto found = co_await discover_kind(store.client(), gvk);
  if (!found) co_return std::unexpected(std::move(found).error());
  ApiHandle api = dynamic_api_for(store.client(), found->kind, command_namespace(command));
  std::string name = command_object_name(command);
  auto plan = co_await plan_command(std::move(api), gvk, command, name);
  if (!plan) co_return std::unexpected(std::move(plan).error());

  Preview p;
  // The id is drawn only after planning succeeded, so a failed preview uses up no number.
  p.id = store.next_id();
  p.description = kubectl_equivalent(command);
  p.risk = is_destructive(command) ? Risk::Destructive : Risk::Mutating;
  // In a production context, a destructive command on an object named "web" asks for the word
  // "web"; elsewhere the same command asks for none.
  p.typed_confirmation = store.production() && p.risk == Risk::Destructive;
  if (p.typed_confirmation) p.confirmation_word = name;
  // Only added or removed lines count as a change, so an empty diff is unchanged too.
  p.unchanged = std::none_of(plan->lines.begin(), plan->lines.end(),
                             [](const DiffLine& l) { return l.kind != DiffLine::Kind::Context; });
  p.creates = !plan->object;
  // Copied here because the stored preview takes over the lines below.
  p.diff = plan->lines;

  StoredPreview stored;
  stored.id = p.id;
  stored.kind = std::move(found->kind);
  stored.description = p.description;
  stored.diff = std::move(plan->lines);
  if (plan->object)
    if (const bj::string* uid = string_at(object_at(plan->object->if_object(), "metadata"), "uid"))
      stored.uid = std::string(*uid);
  // Moved only now, since the description and the risk were derived from the command above.
  stored.command = std::move(command);
  stored.risk = p.risk;
  // Stored before the answer goes out, so the id is already known to the store when the caller
  // receives it.
  store.insert(std::move(stored));
  co_return p;
}

}  // namespace k8s_core
