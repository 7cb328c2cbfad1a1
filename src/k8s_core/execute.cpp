#include "k8s_core/execute.hpp"

#include <boost/json/object.hpp>

#include <fmt/format.h>

#include "k8s_core/command.hpp"
#include "k8s_core/json_lookup.hpp"
#include "k8s_core/session.hpp"
#include "orvu_transport/catalog.hpp"
#include "platform/log.hpp"

namespace k8s_core {

namespace bj = boost::json;
using json_lookup::object_at;
using json_lookup::string_at;

namespace {

std::unexpected<CoreError> refused(std::string text) {
  return std::unexpected(CoreError{CoreError::Command{std::move(text)}});
}

// Texts go into the record quoted, so that blanks in a description cannot be
// read as the start of another field.
std::string record_text(std::string_view text) { return fmt::format("{:?}", text); }

void write_audit_record(const AuditEntry& e) {
  LOG_INFO(kAuditTarget, kAuditMessage, {"description", record_text(e.description)}, {"risk", risk_log_form(e.risk)},
           {"succeeded", e.succeeded}, {"message", e.message ? record_text(*e.message) : std::string("null")});
}

}  // namespace

bj::value to_json(const AuditEntry& e) {
  bj::object o;
  o.reserve(4);
  o.emplace("description", e.description);
  o.emplace("risk", risk_name(e.risk));
  o.emplace("succeeded", e.succeeded);
  o.emplace("message", e.message ? bj::value(*e.message) : bj::value(nullptr));
  return o;
}

bool confirmation_accepted(bool production, Risk risk, const std::optional<std::string>& confirmation,
                           const std::string& name) {
  if (!production || risk != Risk::Destructive) return true;
  return confirmation && *confirmation == name;
}

platform::runtime::Task<std::expected<AuditEntry, CoreError>> execute_command(
    std::shared_ptr<ClusterSession> session, std::uint64_t id, std::optional<std::string> confirmation) {
  PreviewStore& store = session->previews();
  // From here the preview is used up, whatever follows; of two calls with one
  // id only one gets it.
  std::optional<StoredPreview> stored = store.take(id);
  if (!stored) co_return refused(orvu_transport::translate("cmd.previewExpired", {}));
  const std::string name = command_object_name(stored->command);
  if (!confirmation_accepted(store.production(), stored->risk, confirmation, name))
    co_return refused(orvu_transport::translate("cmd.confirmMissing", {{"name", name}}));

  // The resource type of the preview: no second discovery.
  ApiHandle api = dynamic_api_for(store.client(), stored->kind, command_namespace(stored->command));
  const Gvk gvk = command_gvk(stored->command);
  auto plan = co_await plan_command(api, gvk, stored->command, name);
  if (!plan) co_return std::unexpected(std::move(plan).error());

  std::optional<std::string> uid;
  if (plan->object)
    if (const bj::string* u = string_at(object_at(plan->object->if_object(), "metadata"), "uid")) uid = std::string(*u);
  if (uid != stored->uid) co_return refused(name + std::string(kReplacedSuffix));
  if (plan->lines != stored->diff) co_return refused(name + std::string(kChangedSuffix));

  // The single write. Only a delete carries a precondition; a patch applies
  // to whatever the object is when it arrives.
  // (Named, not a conditional inside the co_await: GCC 12 destroys such a
  // temporary twice.)
  std::optional<std::string> precondition;
  if (std::holds_alternative<DeleteCommand>(stored->command)) precondition = uid;
  auto written = co_await send_command_write(std::move(api), gvk, stored->command, name, false,
                                             std::move(precondition));
  AuditEntry entry{stored->description, stored->risk, written.has_value(), std::nullopt};
  if (!written) entry.message = to_text(written.error());
  write_audit_record(entry);
  if (!written) co_return refused(*entry.message);
  co_return entry;
}

}  // namespace k8s_core
