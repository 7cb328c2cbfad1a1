#pragma once
// Previews: no change reaches a cluster unseen. A Command is carried out by
// the API server as a server-side dry run, and the line diff between the
// object now and the object the dry run produced is answered with a risk and
// the confirmation rule, and stored in the session until it is executed or
// discarded (or the session ends).
#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "k8s_core/command.hpp"
#include "k8s_core/core_error.hpp"
#include "k8s_core/line_diff.hpp"
#include "k8s_core/subscription_key.hpp"
#include "platform/kube/client.hpp"
#include "platform/runtime.hpp"

namespace k8s_core {

class ClusterSession;

enum class Risk { ReadOnly, Mutating, Destructive };
// "readOnly", "mutating", "destructive".
std::string_view risk_name(Risk risk);
// "ReadOnly", "Mutating", "Destructive", as log records write it.
std::string_view risk_log_form(Risk risk);

// The answer of preview_command; JSON keys id, description, risk, diff,
// unchanged, creates, typedConfirmation, confirmationWord in this order.
struct Preview {
  std::uint64_t id = 0;
  std::string description;
  Risk risk = Risk::Mutating;
  std::vector<DiffLine> diff;
  bool unchanged = false;
  bool creates = false;
  bool typed_confirmation = false;
  std::optional<std::string> confirmation_word;
};
boost::json::value to_json(const Preview& preview);

// What the session keeps of one preview.
struct StoredPreview {
  std::uint64_t id = 0;
  // The resource type discovery returned, so execution needs no second one.
  ResolvedKind kind;
  std::string description;
  std::vector<DiffLine> diff;
  // The uid of the target as read; none when it did not exist.
  std::optional<std::string> uid;
  Command command;
  Risk risk = Risk::Mutating;
};

// The previews of one session: ids count from 1 (atomically, without the
// lock); the lock is held only for an insert or a removal, never across a
// request. No expiry and no size limit: a preview lives until it is
// executed or discarded, or the session ends.
class PreviewStore {
 public:
  // `production`: the context's production mark as it stood at the connect;
  // it does not change while the session lives.
  PreviewStore(platform::kube::Client client, bool production)
      : client_(std::move(client)), production_(production) {}
  PreviewStore(const PreviewStore&) = delete;
  PreviewStore& operator=(const PreviewStore&) = delete;

  const platform::kube::Client& client() const noexcept { return client_; }
  bool production() const noexcept { return production_; }
  std::uint64_t next_id() noexcept { return next_id_.fetch_add(1, std::memory_order_relaxed); }
  void insert(StoredPreview preview);
  // Takes the preview out; nothing when the id is unknown.
  std::optional<StoredPreview> take(std::uint64_t id);
  std::size_t size() const;

 private:
  platform::kube::Client client_;
  const bool production_;
  std::atomic<std::uint64_t> next_id_{1};
  mutable std::mutex mutex_;
  std::map<std::uint64_t, StoredPreview> previews_;
};

// The target as read before the dry run (none when it does not exist) and
// the diff lines.
struct CommandPlan {
  std::optional<boost::json::value> object;
  std::vector<DiffLine> lines;
};

// The YAML an object is compared by: the export cleaning, and uid,
// creationTimestamp, resourceVersion and generation out of metadata, status
// out. A writer failure is CoreError::Manifest with its text.
std::expected<std::string, CoreError> diff_text(boost::json::value object);

// The one request that carries out a Command, with dry run or without: a
// delete (no grace period, no propagation policy; the uid precondition when
// `delete_uid` is given), a server-side apply of the manifest as manager
// "orvu" without force, the merge patches of scale, restart and cordon, the
// JSON patch of a rollback. Answers what the API server returned; a refusal
// is its message (else the client's description) as CoreError::Command.
platform::runtime::Task<std::expected<boost::json::value, CoreError>> send_command_write(
    ApiHandle api, Gvk gvk, Command command, std::string name, bool dry_run, std::optional<std::string> delete_uid);

// Reads the target through `api`, lets the API server dry-run the Command
// and diffs. A read failing other than with 404, a refused dry run: the API
// server's message (else the client's description), as CoreError::Command;
// a missing object for any kind but apply: "cmd.notFound" {name}.
platform::runtime::Task<std::expected<CommandPlan, CoreError>> plan_command(ApiHandle api, Gvk gvk, Command command,
                                                                          std::string name);

// Discovers the kind afresh (not from the hub's cache), plans and stores the
// preview under the next id. Nothing is stored when a step fails.
platform::runtime::Task<std::expected<Preview, CoreError>> prepare_preview(std::shared_ptr<ClusterSession> session,
                                                                         Command command);

}  // namespace k8s_core
