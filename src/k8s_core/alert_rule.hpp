#pragma once
// An alert rule: what to watch in one context, when that is a problem, and how
// loudly to report it. Rules are plain values; the context metadata owns the
// stored list, and the JSON form here is the one form they are stored, sent
// and received in (never kept as opaque JSON, so every stored rule is one the
// runner can evaluate).
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "k8s_core/gvk_dto.hpp"
#include "k8s_core/row_status.hpp"
#include "platform/error.hpp"

namespace k8s_core {

enum class Severity : std::uint8_t { Info, Warning, Critical };
enum class MetricTarget : std::uint8_t { Pod, Node };
// Cpu thresholds are in millicores, Memory thresholds in bytes.
enum class Measure : std::uint8_t { Cpu, Memory };

// Fires when at least `min_hits` lines containing any of the words (case
// ignored, empty words ignored) arrived within the last `window_seconds`.
struct LogCondition {
  std::vector<std::string> contains;
  std::uint64_t window_seconds = 60;
  std::uint32_t min_hits = 1;
  bool operator==(const LogCondition&) const = default;
};

struct MetricsSource {
  MetricTarget target = MetricTarget::Pod;
  std::optional<std::string> namespace_;  // none: every namespace
  std::string name_prefix;
  Measure measure = Measure::Cpu;
  double above = 0;
  bool operator==(const MetricsSource&) const = default;
};

struct LogsSource {
  std::string namespace_;
  std::string pod_prefix;  // empty: every pod of the namespace
  LogCondition condition;
  bool operator==(const LogsSource&) const = default;
};

struct StatusIs {
  RowStatus status = RowStatus::Error;
  bool operator==(const StatusIs&) const = default;
};
struct ReasonContains {
  std::string text;
  bool operator==(const ReasonContains&) const = default;
};
struct ColumnAbove {
  std::string column;  // a column id of the kind's summary rows
  double value = 0;
  bool operator==(const ColumnAbove&) const = default;
};
// Tested against every summary row of the watched kind; the tag is "kind".
using Predicate = std::variant<StatusIs, ReasonContains, ColumnAbove>;

struct ResourcesSource {
  GvkDto gvk;
  std::optional<std::string> namespace_;  // none: every namespace
  Predicate predicate;
  bool operator==(const ResourcesSource&) const = default;
};

// What a rule watches; the tag is "source".
using Source = std::variant<MetricsSource, LogsSource, ResourcesSource>;

inline constexpr std::uint64_t kDefaultCooldownSeconds = 900;

struct AlertRule {
  std::string id;
  std::string name;
  bool enabled = true;
  Severity severity = Severity::Warning;
  Source source;
  std::uint64_t for_seconds = 0;
  std::uint64_t cooldown_seconds = kDefaultCooldownSeconds;
  bool investigate = false;
  bool operator==(const AlertRule&) const = default;
};

std::string_view severity_word(Severity s);
std::string_view metric_target_word(MetricTarget t);
std::string_view measure_word(Measure m);

// Readers: missing keys take their defaults, unknown keys are dropped, the tag
// of a union may stand anywhere among its object's keys. A missing required
// key, an unknown tag or word, a value of the wrong type (null included) or a
// whole number out of range, negative or with a fraction or exponent fails
// with the key "json.field" (parameters message and pointer, the JSON pointer
// of the offending value within the given one).
platform::Result<AlertRule> alert_rule_from_json(const boost::json::value& v);
platform::Result<std::vector<AlertRule>> alert_rules_from_json(const boost::json::value& v);
platform::Result<Source> source_from_json(const boost::json::value& v);
platform::Result<Predicate> predicate_from_json(const boost::json::value& v);
platform::Result<LogCondition> log_condition_from_json(const boost::json::value& v);

// Writers: every key in its fixed order, the tag first, an absent namespace
// as null.
boost::json::value alert_rule_to_json(const AlertRule& r);
boost::json::value alert_rules_to_json(const std::vector<AlertRule>& rules);
boost::json::value source_to_json(const Source& s);
boost::json::value predicate_to_json(const Predicate& p);
boost::json::value log_condition_to_json(const LogCondition& c);

// The keys a reader interprets in each object of a rule (for the detection of
// keys given twice in a stored document). A source or predicate object lists
// the tag and the keys of all its variants.
bool alert_rule_field(std::string_view key);
bool source_field(std::string_view key);
bool predicate_field(std::string_view key);
bool log_condition_field(std::string_view key);
bool gvk_dto_field(std::string_view key);

// The words test of a log condition: a line matches when any non-empty word
// occurs in it, case ignored (both sides lower-cased in full Unicode); no
// word, or only empty ones, never matches. Built once for many lines: each
// word is lower-cased once, and each line once per test into a buffer the
// matcher keeps.
class LineMatcher {
 public:
  explicit LineMatcher(const std::vector<std::string>& words);
  bool matches(std::string_view line);
  // Whether no line can ever match.
  bool empty() const noexcept { return words_.empty(); }

 private:
  std::vector<std::string> words_;  // lower-cased, non-empty
  std::string lowered_;
};

// The same test for one line.
bool line_matches_any(const std::vector<std::string>& words, std::string_view line);

}  // namespace k8s_core
