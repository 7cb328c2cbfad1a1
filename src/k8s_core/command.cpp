/*
 * Decodes a JSON object into a Command and derives from it what previews and execution need.
 * command_from_json picks the variant by its tag; for the kinds with a target, with_target reads
 * the target and then runs one step per further field, stopping at the first failure. The
 * accessors go through target_of, whose null result marks a cordon command, and kubectl_equivalent
 * builds its text on them. dynamic_api_for and field_manager_params prepare the handle and options
 * for client calls. Nothing here keeps state or sends a request.
 */
#include "k8s_core/command.hpp"

#include <limits>

#include <boost/json/object.hpp>

#include "k8s_core/target.hpp"

namespace k8s_core {

namespace bj = boost::json;

namespace {

// Used in both tag errors of command_from_json; a tag added to the comparisons there has to be
// added here by hand.
constexpr std::string_view kTags = "`apply`, `delete`, `scale`, `rolloutRestart`, `rolloutUndo`, `cordon`";

// Gives the decoding failures raised here one code, "args.invalid", with the readable cause as the
// detail.
std::unexpected<platform::Error> cause(std::string text) {
  return std::unexpected(platform::Error::make("args.invalid", {}, std::move(text)));
}

std::string missing(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

// The pointer refers into `o` and lives no longer than it. A key holding JSON null counts as
// present, so refusing null is left to the caller's type check.
platform::Result<const bj::value*> required(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (!v) return cause(missing(key));
  return v;
}

platform::Result<std::string> text(const bj::object& o, std::string_view key) {
  auto v = required(o, key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_string()) return cause("invalid type for `" + std::string(key) + "`: expected a string");
  return std::string((*v)->get_string());
}

platform::Result<bool> boolean(const bj::object& o, std::string_view key) {
  auto v = required(o, key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_bool()) return cause("invalid type for `" + std::string(key) + "`: expected a boolean");
  return (*v)->get_bool();
}

platform::Result<std::int32_t> i32(const bj::object& o, std::string_view key) {
  auto v = required(o, key);
  if (!v) return std::unexpected(v.error());
  const bj::value& n = **v;
  // Generic because it is called with both a signed and an unsigned 64-bit value.
  const auto out_of_range = [&](auto value) {
    return cause("invalid value for `" + std::string(key) + "`: " + std::to_string(value) +
                 " is not a signed 32-bit integer");
  };
  if (n.is_int64()) {
    const auto x = n.get_int64();
    // Compared at 64 bits before the cast, so 2147483648 is refused instead of wrapping to a
    // negative number. Negative values within the range pass.
    if (x < std::numeric_limits<std::int32_t>::min() || x > std::numeric_limits<std::int32_t>::max())
      return out_of_range(x);
    return static_cast<std::int32_t>(x);
  }
  // The Boost.JSON parser stores an integer as uint64 only when it does not fit int64, so such a
  // number is far beyond 32 bits too.
  if (n.is_uint64()) return out_of_range(n.get_uint64());
  // Floating-point numbers end here as well, even whole ones such as 3.0.
  return cause("invalid type for `" + std::string(key) + "`: expected an integer");
}

platform::Result<std::uint64_t> u64(const bj::object& o, std::string_view key) {
  auto v = required(o, key);
  if (!v) return std::unexpected(v.error());
  const bj::value& n = **v;
  if (n.is_uint64()) return n.get_uint64();
  // The usual case for parsed input: a small number such as 7 arrives as int64. The sign is tested
  // first because the cast would turn -1 into the largest 64-bit value.
  if (n.is_int64()) {
    if (n.get_int64() < 0)
      return cause("invalid value for `" + std::string(key) + "`: " + std::to_string(n.get_int64()) +
                   " is not an unsigned 64-bit integer");
    return static_cast<std::uint64_t>(n.get_int64());
  }
  return cause("invalid type for `" + std::string(key) + "`: expected an integer");
}

// Reads gvk, namespace and name in this order, so with several bad fields the earliest of them is
// the one reported.
platform::Result<CommandTarget> target(const bj::object& o) {
  CommandTarget t;
  auto g = required(o, "gvk");
  if (!g) return std::unexpected(g.error());
  auto gvk = gvk_from_json(**g);
  if (!gvk) return std::unexpected(gvk.error());
  t.gvk = std::move(*gvk);
  // An absent key and an explicit null both leave the namespace unset; an empty string is kept as
  // a given value.
  if (const bj::value* ns = o.if_contains("namespace"); ns && !ns->is_null()) {
    if (!ns->is_string()) return cause("invalid type for `namespace`: expected a string or null");
    t.namespace_ = std::string(ns->get_string());
  }
  auto name = text(o, "name");
  if (!name) return std::unexpected(name.error());
  t.name = std::move(*name);
  return t;
}

// Reads the variant's fields after its target; the first failure decides.
template <class C, class... Steps>
platform::Result<Command> with_target(const bj::object& o, Steps... steps) {
  // The target comes before the steps, so its errors win over those of the variant's own fields.
  auto t = target(o);
  if (!t) return std::unexpected(t.error());
  C c;
  c.target = std::move(*t);
  // Starts as success. The fold below runs the steps from left to right and skips the rest once
  // `ok` holds an error; with no steps, as for delete, it stays a success.
  platform::Result<void> ok;
  ((ok ? (ok = steps(c)) : ok), ...);
  if (!ok) return std::unexpected(ok.error());
  return Command(std::move(c));
}

// Makes one step for with_target: it reads `key` with `read` and stores the value in `member`, or
// passes the error on and leaves the member untouched.
template <class C, class T, class Read>
auto field(T C::*member, std::string_view key, Read read) {
  // Captures by value because the step outlives this call. `key` is still only a view, so its text
  // must outlive the step; the callers pass string literals.
  return [member, key, read](C& c) -> platform::Result<void> {
    auto v = read(c, key);
    if (!v) return std::unexpected(v.error());
    c.*member = std::move(*v);
    return {};
  };
}

// Gives "Deployment shop/web" with a namespace and "Node worker-a" without one. Group and version
// are left out.
std::string target_text(const Command& c) {
  std::string out = command_gvk(c).kind;
  out += ' ';
  if (auto ns = command_namespace(c)) {
    out += *ns;
    out += '/';
  }
  out += command_object_name(c);
  return out;
}

// The pointer refers into `c`, so it must not be kept longer than the command.
const CommandTarget* target_of(const Command& c) {
  return std::visit(
      [](const auto& v) -> const CommandTarget* {
        // Decided at compile time for each variant: CordonCommand has no `target` member, so the
        // access must not even be compiled for it.
        if constexpr (requires { v.target; })
          return &v.target;
        else
          return nullptr;
      },
      c);
}

}  // namespace

platform::Result<Command> command_from_json(const bj::value& v) {
  if (!v.is_object()) return cause("invalid type: expected a command as an object");
  const bj::object& o = v.get_object();
  const bj::value* tag = o.if_contains("kind");
  // A tag that is absent and one that is not a string give the same message.
  if (!tag || !tag->is_string()) return cause("missing tag `kind`, expected one of " + std::string(kTags));
  const std::string_view kind = tag->get_string();
  if (kind == "apply")
    return with_target<ApplyCommand>(o, field(&ApplyCommand::manifest, "manifest", [&o](auto&, std::string_view k) {
                                        // Reads from `o`, held by reference, and ignores the
                                        // command it is handed. The reference holds because the
                                        // steps finish before with_target returns.
                                        return text(o, k);
                                      }));
  if (kind == "delete") return with_target<DeleteCommand>(o);
  if (kind == "scale")
    return with_target<ScaleCommand>(
        o, field(&ScaleCommand::replicas, "replicas", [&o](auto&, std::string_view k) { return i32(o, k); }));
  // The timestamp only has to be a string; its format is not checked.
  if (kind == "rolloutRestart")
    return with_target<RolloutRestartCommand>(o, field(&RolloutRestartCommand::timestamp, "timestamp",
                                                       [&o](auto&, std::string_view k) { return text(o, k); }));
  if (kind == "rolloutUndo") {
    // Takes any JSON value, null included, without looking at its type, and copies it so that the
    // command does not depend on the input document.
    const auto json = [&o](auto&, std::string_view k) -> platform::Result<bj::value> {
      auto r = required(o, k);
      if (!r) return std::unexpected(r.error());
      return **r;
    };
    return with_target<RolloutUndoCommand>(
        o, field(&RolloutUndoCommand::revision, "revision", [&o](auto&, std::string_view k) { return u64(o, k); }),
        field(&RolloutUndoCommand::template_, "template", json),
        field(&RolloutUndoCommand::annotations, "annotations", json));
  }
  // Read without with_target, since a node needs only its name; "gvk" or "namespace" keys in the
  // input are ignored.
  if (kind == "cordon") {
    CordonCommand c;
    auto name = text(o, "name");
    if (!name) return std::unexpected(name.error());
    c.name = std::move(*name);
    auto cordon = boolean(o, "cordon");
    if (!cordon) return std::unexpected(cordon.error());
    c.cordon = *cordon;
    return Command(std::move(c));
  }
  return cause("unknown variant `" + std::string(kind) + "`, expected one of " + std::string(kTags));
}

// Returns a reference into `c`, so calling it on a temporary command and keeping the result would
// leave it dangling.
const std::string& command_object_name(const Command& c) {
  if (const auto* t = target_of(c)) return t->name;
  // Relies on CordonCommand being the only variant without a target; std::get would throw for
  // another one.
  return std::get<CordonCommand>(c).name;
}

std::optional<std::string> command_namespace(const Command& c) {
  if (const auto* t = target_of(c)) return t->namespace_;
  return std::nullopt;
}

Gvk command_gvk(const Command& c) {
  if (const auto* t = target_of(c)) return t->gvk;
  return Gvk{"", "v1", "Node"};
}

std::string kubectl_equivalent(const Command& c) {
  // Built before the visit, because the visitor sees only the single variant and the helper needs
  // the whole Command.
  const std::string t = target_text(c);
  return std::visit(
      [&t](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        // Each variant keeps only its own branch. A new variant needs one here too, otherwise its
        // visitor would reach the end without returning a string.
        if constexpr (std::is_same_v<V, ApplyCommand>) return "apply " + t;
        if constexpr (std::is_same_v<V, DeleteCommand>) return "delete " + t;
        if constexpr (std::is_same_v<V, ScaleCommand>) return "scale " + t + " auf " + std::to_string(v.replicas);
        if constexpr (std::is_same_v<V, RolloutRestartCommand>) return "rollout restart " + t;
        if constexpr (std::is_same_v<V, RolloutUndoCommand>)
          return "rollout undo " + t + " --to-revision=" + std::to_string(v.revision);
        if constexpr (std::is_same_v<V, CordonCommand>) return (v.cordon ? "cordon " : "uncordon ") + t;
      },
      c);
}

bool is_destructive(const Command& c) { return std::holds_alternative<DeleteCommand>(c); }

ApiHandle dynamic_api_for(const platform::kube::Client& client, const ResolvedKind& kind,
                          const std::optional<std::string>& namespace_) {
  // A missing namespace becomes the empty string, so none and "" give the same handle.
  return ApiHandle{client, platform::kube::ResourceRef{kind.group, kind.version, kind.plural, namespace_.value_or("")}};
}

platform::kube::ApplyOptions field_manager_params() {
  platform::kube::ApplyOptions o;
  o.field_manager = std::string(kFieldManager);
  // Without force, a field owned by another manager makes the API server answer with a conflict
  // instead of taking the field over.
  o.force = false;
  o.dry_run = false;
  // Returned by value, so a caller that switches on dry_run changes only its own copy.
  return o;
}

}  // namespace k8s_core
