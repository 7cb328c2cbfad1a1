#pragma once
// Execution: the only road by which this program changes a cluster object.
// It carries out the Command of one stored preview and nothing else; the
// preview is used up by the attempt, whatever its outcome. Before the single
// write it checks the typed confirmation of destructive changes on production
// contexts and repeats the dry run, refusing when the object was replaced or
// the change would now look different. Every attempted write leaves one
// record under the log target "audit".
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "k8s_core/core_error.hpp"
#include "k8s_core/preview.hpp"
#include "platform/runtime.hpp"

namespace k8s_core {

class ClusterSession;

// The result of an executed command; JSON keys description, risk,
// succeeded, message in this order.
struct AuditEntry {
  std::string description;
  Risk risk = Risk::Mutating;
  bool succeeded = false;
  std::optional<std::string> message;  // the refusal's text; none on success
  bool operator==(const AuditEntry&) const = default;
};
boost::json::value to_json(const AuditEntry& entry);

// The log target and message of the audit record.
inline constexpr std::string_view kAuditTarget = "audit";
inline constexpr std::string_view kAuditMessage = "Command ausgefuehrt";

// The texts that follow the object's name when execution refuses; German in
// both interface languages.
inline constexpr std::string_view kReplacedSuffix =
    " ist nicht mehr dasselbe Objekt -- es wurde inzwischen ersetzt. Nichts wurde ausgeführt.";
inline constexpr std::string_view kChangedSuffix =
    " hat sich seit der Vorschau geändert. Nichts wurde ausgeführt -- bitte erneut prüfen.";

// Whether the typed confirmation lets the preview through: on a production
// session a destructive preview needs the name byte for byte; every other
// preview ignores the confirmation.
bool confirmation_accepted(bool production, Risk risk, const std::optional<std::string>& confirmation,
                           const std::string& name);

// Executes the stored preview `id` of the session (which the caller found
// without connecting). The failures, first one wins: "cmd.previewExpired",
// "cmd.confirmMissing" {name}, the failure of the second plan, the replaced
// and changed texts, the API server's refusal of the write.
platform::runtime::Task<std::expected<AuditEntry, CoreError>> execute_command(
    std::shared_ptr<ClusterSession> session, std::uint64_t id, std::optional<std::string> confirmation);

}  // namespace k8s_core
