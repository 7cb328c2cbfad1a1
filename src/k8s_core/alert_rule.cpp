/*
 * Converts alert rules between their structs and JSON, and tests log lines against word lists. A
 * reader opens each JSON object as a Record, pulls its keys one by one and gives up at the first
 * failure; nested objects are read under their key, so an error can point at its place in the
 * document. Writers produce the same keys, and the word tables at the top serve both directions by
 * position. Line matching is separate: it lower-cases a line into a padded buffer once, then
 * searches that buffer for each word.
 */
#include "k8s_core/alert_rule.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>

#include "platform/json_strict.hpp"
#include "platform/text_case.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace k8s_core {

namespace bj = boost::json;
using platform::Result;
using platform::json::Record;
using platform::json::under;

namespace {

// Merges several lambdas into one callable, so std::visit picks a branch by the type held. A
// variant alternative that no lambda accepts fails to compile.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// The position of a word is the numeric value of its enumerator: "critical" stands at index 2 and
// Severity::Critical is 2. Readers cast the index to the enum and writers index by the enum, so
// both orders must change together. The target and measure words follow the same rule.
constexpr std::array<std::string_view, 3> kSeverityWords = {"info", "warning", "critical"};
// source_from_json switches on these positions, with the last one as its default case. A tag
// appended here would be read as resources until it gets a case of its own. The writer spells the
// tags out again.
constexpr std::array<std::string_view, 3> kSourceTags = {"metrics", "logs", "resources"};
constexpr std::array<std::string_view, 3> kPredicateTags = {"statusIs", "reasonContains", "columnAbove"};
constexpr std::array<std::string_view, 2> kTargetWords = {"pod", "node"};
constexpr std::array<std::string_view, 2> kMeasureWords = {"cpu", "memory"};

bool one_of(std::string_view key, std::initializer_list<std::string_view> keys) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

bj::value optional_text(const std::optional<std::string>& s) {
  if (!s) return nullptr;
  return bj::value(*s);
}

// An element that is not a string is an error, not converted or skipped. Empty strings pass here
// and are dropped later by LineMatcher.
Result<std::vector<std::string>> texts(const bj::array& a) {
  return platform::json::read_each<std::string>(a, [](const bj::value& v) -> Result<std::string> {
    if (!v.is_string()) return platform::json::wrong_kind("element", "a string", v);
    return std::string(v.get_string());
  });
}

// Takes the Record already opened by source_from_json, because the keys of a variant stand beside
// the tag in the same object. An omitted namePrefix becomes empty, which every name starts with;
// the threshold has no default.
Result<MetricsSource> metrics_from(const Record& r) {
  MetricsSource m;
  ORVU_TRY(auto target, r.word("target", kTargetWords));
  m.target = static_cast<MetricTarget>(target);
  ORVU_TRY(m.namespace_, r.optional_text("namespace"));
  ORVU_TRY(m.name_prefix, r.text_or("namePrefix", ""));
  ORVU_TRY(auto measure, r.word("measure", kMeasureWords));
  m.measure = static_cast<Measure>(measure);
  ORVU_TRY(m.above, r.number("above"));
  return m;
}

// The namespace is required here, unlike in the metrics and resources sources, where it is
// optional.
Result<LogsSource> logs_from(const Record& r) {
  LogsSource l;
  ORVU_TRY(l.namespace_, r.text("namespace"));
  ORVU_TRY(l.pod_prefix, r.text_or("podPrefix", ""));
  ORVU_TRY(const bj::value* condition, r.object_value("condition"));
  ORVU_TRY(l.condition, under(log_condition_from_json(*condition), "condition"));
  return l;
}

Result<ResourcesSource> resources_from(const Record& r) {
  ResourcesSource s;
  ORVU_TRY(const bj::value* gvk, r.object_value("gvk"));
  ORVU_TRY(s.gvk, under(gvk_dto_from_json(*gvk), "gvk"));
  ORVU_TRY(s.namespace_, r.optional_text("namespace"));
  ORVU_TRY(const bj::value* predicate, r.object_value("predicate"));
  ORVU_TRY(s.predicate, under(predicate_from_json(*predicate), "predicate"));
  return s;
}

}  // namespace

// The enum value is used directly as the index, so it must be one of the declared enumerators.
std::string_view severity_word(Severity s) { return kSeverityWords[static_cast<std::size_t>(s)]; }
std::string_view metric_target_word(MetricTarget t) { return kTargetWords[static_cast<std::size_t>(t)]; }
std::string_view measure_word(Measure m) { return kMeasureWords[static_cast<std::size_t>(m)]; }

Result<GvkDto> gvk_dto_from_json(const bj::value& v) {
  ORVU_TRY(Record r, Record::of(v, "gvk"));
  GvkDto g;
  // The core API group of Kubernetes has an empty name, so a Pod may leave the group out.
  ORVU_TRY(g.group, r.text_or("group", ""));
  ORVU_TRY(g.version, r.text("version"));
  ORVU_TRY(g.kind, r.text("kind"));
  return g;
}

bj::value gvk_dto_to_json(const GvkDto& g) {
  bj::object o;
  o["group"] = g.group;
  o["version"] = g.version;
  o["kind"] = g.kind;
  return o;
}

Result<LogCondition> log_condition_from_json(const bj::value& v) {
  ORVU_TRY(Record r, Record::of(v, "condition"));
  LogCondition c;
  ORVU_TRY(const bj::array* contains, r.array("contains"));
  ORVU_TRY(c.contains, under(texts(*contains), "contains"));
  // These two defaults repeat the member initializers of LogCondition; change them in both places.
  ORVU_TRY(c.window_seconds, r.whole_or<std::uint64_t>("windowSeconds", 60));
  ORVU_TRY(c.min_hits, r.whole_or<std::uint32_t>("minHits", 1));
  return c;
}

Result<Predicate> predicate_from_json(const bj::value& v) {
  ORVU_TRY(Record r, Record::of(v, "predicate"));
  ORVU_TRY(auto tag, r.word("kind", kPredicateTags));
  // An unknown word has already failed above, so the default case can only be index 2,
  // columnAbove.
  switch (tag) {
    case 0: {
      // The cast relies on kRowStatusWords being in the order of the RowStatus enumerators.
      ORVU_TRY(auto status, r.word("status", kRowStatusWords));
      return StatusIs{static_cast<RowStatus>(status)};
    }
    case 1: {
      ORVU_TRY(auto text, r.text("text"));
      return ReasonContains{std::move(text)};
    }
    default: {
      ColumnAbove c;
      ORVU_TRY(c.column, r.text("column"));
      ORVU_TRY(c.value, r.number("value"));
      return c;
    }
  }
}

Result<Source> source_from_json(const bj::value& v) {
  ORVU_TRY(Record r, Record::of(v, "source"));
  ORVU_TRY(auto tag, r.word("source", kSourceTags));
  switch (tag) {
    case 0: {
      ORVU_TRY(auto m, metrics_from(r));
      return Source{std::move(m)};
    }
    case 1: {
      ORVU_TRY(auto l, logs_from(r));
      return Source{std::move(l)};
    }
    default: {
      ORVU_TRY(auto s, resources_from(r));
      return Source{std::move(s)};
    }
  }
}

Result<AlertRule> alert_rule_from_json(const bj::value& v) {
  ORVU_TRY(Record r, Record::of(v, "rule"));
  AlertRule rule;
  ORVU_TRY(rule.id, r.text("id"));
  ORVU_TRY(rule.name, r.text("name"));
  ORVU_TRY(rule.enabled, r.boolean_or("enabled", true));
  // Severity must be given: the Warning in the struct is no default for the JSON form.
  ORVU_TRY(auto severity, r.word("severity", kSeverityWords));
  rule.severity = static_cast<Severity>(severity);
  ORVU_TRY(const bj::value* source, r.object_value("source"));
  ORVU_TRY(rule.source, under(source_from_json(*source), "source"));
  ORVU_TRY(rule.for_seconds, r.whole_or<std::uint64_t>("forSeconds", 0));
  ORVU_TRY(rule.cooldown_seconds, r.whole_or<std::uint64_t>("cooldownSeconds", kDefaultCooldownSeconds));
  ORVU_TRY(rule.investigate, r.boolean_or("investigate", false));
  return rule;
}

Result<std::vector<AlertRule>> alert_rules_from_json(const bj::value& v) {
  if (!v.is_array()) return platform::json::wrong_kind("alerts", "an array", v);
  return platform::json::read_each<AlertRule>(v.get_array(), alert_rule_from_json);
}

bj::value log_condition_to_json(const LogCondition& c) {
  bj::object o;
  bj::array words;
  // Words are written as entered, with their case and any empty ones, so a rule survives a round
  // trip unchanged. Folding belongs to LineMatcher alone.
  for (const auto& w : c.contains) words.emplace_back(w);
  o["contains"] = std::move(words);
  o["windowSeconds"] = c.window_seconds;
  o["minHits"] = c.min_hits;
  return o;
}

bj::value predicate_to_json(const Predicate& p) {
  bj::object o;
  std::visit(Overloaded{
                 [&](const StatusIs& s) {
                   o["kind"] = "statusIs";
                   o["status"] = row_status_word(s.status);
                 },
                 [&](const ReasonContains& s) {
                   o["kind"] = "reasonContains";
                   o["text"] = s.text;
                 },
                 [&](const ColumnAbove& s) {
                   o["kind"] = "columnAbove";
                   o["column"] = s.column;
                   o["value"] = s.value;
                 },
             },
             p);
  return o;
}

bj::value source_to_json(const Source& s) {
  bj::object o;
  std::visit(Overloaded{
                 [&](const MetricsSource& m) {
                   o["source"] = "metrics";
                   o["target"] = metric_target_word(m.target);
                   o["namespace"] = optional_text(m.namespace_);
                   o["namePrefix"] = m.name_prefix;
                   o["measure"] = measure_word(m.measure);
                   o["above"] = m.above;
                 },
                 [&](const LogsSource& l) {
                   o["source"] = "logs";
                   o["namespace"] = l.namespace_;
                   o["podPrefix"] = l.pod_prefix;
                   o["condition"] = log_condition_to_json(l.condition);
                 },
                 [&](const ResourcesSource& r) {
                   o["source"] = "resources";
                   o["gvk"] = gvk_dto_to_json(r.gvk);
                   o["namespace"] = optional_text(r.namespace_);
                   o["predicate"] = predicate_to_json(r.predicate);
                 },
             },
             s);
  return o;
}

// Writes values that equal their defaults too, so changing a default later does not alter rules
// already stored.
bj::value alert_rule_to_json(const AlertRule& r) {
  bj::object o;
  o["id"] = r.id;
  o["name"] = r.name;
  o["enabled"] = r.enabled;
  o["severity"] = severity_word(r.severity);
  o["source"] = source_to_json(r.source);
  o["forSeconds"] = r.for_seconds;
  o["cooldownSeconds"] = r.cooldown_seconds;
  o["investigate"] = r.investigate;
  return o;
}

bj::value alert_rules_to_json(const std::vector<AlertRule>& rules) {
  bj::array a;
  a.reserve(rules.size());
  for (const auto& r : rules) a.push_back(alert_rule_to_json(r));
  return a;
}

// These lists are kept by hand: a key added to a reader must be added to its list as well.
bool alert_rule_field(std::string_view key) {
  return one_of(key, {"id", "name", "enabled", "severity", "source", "forSeconds", "cooldownSeconds", "investigate"});
}
bool source_field(std::string_view key) {
  return one_of(key, {"source", "target", "namespace", "namePrefix", "measure", "above", "podPrefix", "condition",
                      "gvk", "predicate"});
}
bool predicate_field(std::string_view key) { return one_of(key, {"kind", "status", "text", "column", "value"}); }
bool log_condition_field(std::string_view key) { return one_of(key, {"contains", "windowSeconds", "minHits"}); }
bool gvk_dto_field(std::string_view key) { return one_of(key, {"group", "version", "kind"}); }

// ---- log line matching ------------------------------------------------------

namespace {

// Bytes a block scan may read past a line's end: one block.
constexpr std::size_t kScanPad = 16;

// Lower-cases `text` into `out` (padded with kScanPad zero bytes; the line is
// the first text.size() bytes). Log lines are nearly always ASCII, which is
// lowered here a block at a time without decoding; a line with any other
// byte takes the full Unicode mapping, the one the words were lowered with.
void lower_line(std::string_view text, std::string& out) {
  const std::size_t n = text.size();
  // A reused buffer keeps old bytes on resize, hence the clearing of the padding below. The data
  // pointer is taken only afterwards, since resizing may move the storage.
  out.resize(n + kScanPad);
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  unsigned high = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  // The compares are strict, so the bounds lie one outside the range: above 64 and below 91 is
  // exactly 'A' (65) to 'Z' (90).
  const __m128i before_a = _mm_set1_epi8('A' - 1), after_z = _mm_set1_epi8('Z' + 1), gap = _mm_set1_epi8('a' - 'A');
  // Whole blocks only, so the input is never read past its end. With n = 37 this covers bytes 0 to
  // 31 and the loop below does 32 to 36.
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    if (_mm_movemask_epi8(v) != 0) high = 0x80;
    // Signed compares: bytes from 0x80 on are negative and stay as they are.
    const __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(v, before_a), _mm_cmplt_epi8(v, after_z));
    // The mask is all ones for an upper-case letter and zero otherwise, so 'G' (71) gains 32 and
    // becomes 'g' (103), while other bytes gain 0.
    v = _mm_add_epi8(v, _mm_and_si128(upper, gap));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + i), v);
  }
#endif
  for (; i < n; ++i) {
    const unsigned char c = in[i];
    high |= c;
    // One unsigned compare checks both ends: '@' gives 64 - 65, which wraps to 255 and is not
    // below 26.
    o[i] = static_cast<unsigned char>(c + (static_cast<unsigned char>(c - 'A') < 26 ? 'a' - 'A' : 0));
  }
  std::memset(o + n, 0, kScanPad);
  if ((high & 0x80) == 0) return;
  // Starts over from the original text and replaces the ASCII result. The mapping can change the
  // byte length (the Kelvin sign has three bytes, its lower-case "k" one), so the padding is
  // appended anew and callers must take the length from the buffer, not from the line.
  platform::text::lower_unicode_into(text, out);
  out.append(kScanPad, '\0');
}

// Whether `word` (two bytes or more) occurs in the first `n` bytes of `p`,
// which may be read up to kScanPad bytes past them.
bool contains(const unsigned char* p, std::size_t n, const std::string& word) {
  const std::size_t k = word.size();
  if (k > n) return false;
#if defined(__SSE2__)
  // Every start of a block whose first and last byte fit is compared whole.
  const __m128i first = _mm_set1_epi8(word.front()), last = _mm_set1_epi8(word.back());
  // With i + k <= n the second load starts at byte n - 1 at the latest and ends at n + 14, inside
  // the 16 bytes of padding.
  for (std::size_t i = 0; i + k <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + k - 1));
    // Bit j is set when the word's first byte is at i + j and its last at i + j + k - 1. For
    // "error" in the block at 16, bit 3 means an 'e' at 19 and an 'r' at 23.
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    while (mask != 0) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
      // Candidates come in ascending order, so once one runs past the line the rest of the block
      // does too.
      if (at + k > n) break;
      // Both ends are known to match, so only the k - 2 bytes between them are compared. For a
      // two-byte word that is zero bytes, which counts as equal.
      if (std::memcmp(p + at + 1, word.data() + 1, k - 2) == 0) return true;
      // Clears the lowest set bit, moving on to the next candidate: 10100 becomes 10000.
      mask &= mask - 1;
    }
  }
  return false;
#else
  return std::string_view(reinterpret_cast<const char*>(p), n).find(word) != std::string_view::npos;
#endif
}

}  // namespace

LineMatcher::LineMatcher(const std::vector<std::string>& words) {
  for (const auto& w : words)
    if (!w.empty()) words_.push_back(platform::text::lower_unicode(w));
}

bool LineMatcher::matches(std::string_view line) {
  if (words_.empty()) return false;
  // Overwrites the member buffer to reuse its capacity, so one matcher must not be used by two
  // threads at once.
  lower_line(line, lowered_);
  const auto* p = reinterpret_cast<const unsigned char*>(lowered_.data());
  const std::size_t n = lowered_.size() - kScanPad;
  for (const auto& w : words_) {
    // A one-byte word goes to memchr because contains needs two bytes: its k - 2 would wrap
    // around. The size counts bytes, so a single non-ASCII character in UTF-8 still takes the
    // block search.
    if (w.size() == 1 ? std::memchr(p, static_cast<unsigned char>(w[0]), n) != nullptr : contains(p, n, w))
      return true;
  }
  return false;
}

// Lower-cases every word again on each call; for many lines, keep a LineMatcher instead.
bool line_matches_any(const std::vector<std::string>& words, std::string_view line) {
  return LineMatcher(words).matches(line);
}

}  // namespace k8s_core
