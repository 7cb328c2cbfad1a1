#include "platform/yaml.hpp"

#include <yaml-cpp/yaml.h>

#include <yaml-cpp/eventhandler.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <sstream>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>

#include "platform/json.hpp"
#include "platform/utf8.hpp"

namespace platform::yaml {

namespace {

namespace bj = boost::json;

// How one string is written.
enum class Form {
  Plain,
  Quoted,       // double-quoted, control characters escaped
  QuotedAscii,  // double-quoted with everything past ASCII escaped as well
  Literal,      // a literal block scalar ("|")
};

// What a string holds that decides its form.
struct Scan {
  bool newline = false;
  bool tab = false;
  // Other C0 controls and C1 controls (U+0085 among them): never plain or
  // literal; the double-quoted form escapes them.
  bool control = false;
  // DEL, U+2028, U+2029 and U+FEFF: YAML 1.1 readers break lines at the two
  // separators, and none of the four may stand unescaped; the quoted form
  // escapes them only when every non-ASCII character is escaped.
  bool needs_ascii = false;
  // A noncharacter (U+FFFE, U+FDD0, ...): the emitter replaces these by
  // U+FFFD, so the text would not read back.
  char32_t noncharacter = 0;
};

Scan scan(std::string_view s) {
  Scan r;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      if (c == '\n')
        r.newline = true;
      else if (c == '\t')
        r.tab = true;
      else if (c < 0x20)
        r.control = true;
      else if (c == 0x7F)
        r.needs_ascii = true;
      ++p;
      continue;
    }
    // Valid UTF-8 is checked before; only the code point matters here.
    const int n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    char32_t cp = c & (0xFF >> (n + 1));
    for (int i = 1; i < n && p + i < end; ++i) cp = (cp << 6) | (p[i] & 0x3F);
    p += n;
    if (cp >= 0x80 && cp <= 0x9F)
      r.control = true;
    else if (cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF)
      r.needs_ascii = true;
    else if ((cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE)
      r.noncharacter = cp;
  }
  return r;
}

// Plain texts that YAML 1.1 or 1.2 reads as null, a boolean, or a merge or
// value key.
bool reserved_word(std::string_view s) {
  static constexpr std::string_view kWords[] = {
      "~",     "null", "Null", "NULL", "y",     "Y",     "yes",   "Yes", "YES", "n",  "N",  "no",  "No",
      "NO",    "true", "True", "TRUE", "false", "False", "FALSE", "on",  "On",  "ON", "off", "Off", "OFF",
      "<<",    "="};
  return std::find(std::begin(kWords), std::end(kWords), s) != std::end(kWords);
}

// Texts that may read as a number or a date in one YAML reader or another:
// integers in any base, with "_" or sexagesimal ":", floats, ".inf", ".nan",
// timestamps. The test is wider than any reader's grammar on purpose: a
// needless quote costs nothing, a missing one changes the value's type.
bool number_like(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  if (!(s.front() == '.' || (s.front() >= '0' && s.front() <= '9'))) return false;
  return s.find_first_not_of("0123456789._:+- eEiInNfFaAbBcCdDoOxXtTzZ") == std::string_view::npos;
}

bool needs_quotes(std::string_view s) {
  return s.empty() || s.front() == ' ' || s.back() == ' ' || reserved_word(s) || number_like(s) ||
         s.starts_with("---") || s.starts_with("...");
}

// Whether this emitter picks the chomping of literal scalars itself ("|-",
// "|", "|+" by the text's final line breaks). Older ones always write "|",
// which adds exactly one line break when read back.
bool emitter_chomps() {
  static const bool chomps = [] {
    YAML::Emitter probe;
    probe << YAML::Literal << "a";
    return std::string_view(probe.c_str(), probe.size()).starts_with("|-");
  }();
  return chomps;
}

// A literal block scalar carries the text exactly when its first line
// starts with content (the reader takes the indentation from it) and it
// holds no character a block scalar cannot carry; an emitter that always
// writes "|" needs exactly one final line break, which it then drops.
bool literal_fits(std::string_view s, const Scan& sc) {
  if (!sc.newline || sc.control || sc.needs_ascii) return false;
  if (s.front() == ' ' || s.front() == '\t' || s.front() == '\n') return false;
  if (emitter_chomps()) return true;
  return s.size() >= 2 && s.back() == '\n' && s[s.size() - 2] != '\n';
}

struct Writer {
  YAML::Emitter out;
  std::string error;

  bool fail(std::string text) {
    if (error.empty()) error = std::move(text);
    return false;
  }

  bool string(std::string_view s, bool key) {
    if (!utf8::valid(s)) return fail("text is not valid UTF-8");
    const Scan sc = scan(s);
    if (sc.noncharacter != 0)
      return fail(fmt::format("text holds the noncharacter U+{:04X}, which the writer cannot carry",
                              static_cast<std::uint32_t>(sc.noncharacter)));
    Form form = Form::Plain;
    if (sc.needs_ascii)
      form = Form::QuotedAscii;
    else if (!key && literal_fits(s, sc))
      form = Form::Literal;
    else if (sc.newline || sc.tab || sc.control || needs_quotes(s))
      form = Form::Quoted;
    switch (form) {
      case Form::Plain:
        // The emitter still quotes what it cannot write plain (indicators,
        // ": ", " #").
        out << std::string(s);
        break;
      case Form::Quoted:
        out << YAML::DoubleQuoted << std::string(s);
        break;
      case Form::QuotedAscii:
        out << YAML::EscapeNonAscii << YAML::DoubleQuoted << std::string(s);
        break;
      case Form::Literal:
        out << YAML::Literal << std::string(emitter_chomps() ? s : s.substr(0, s.size() - 1));
        break;
    }
    return true;
  }

  void number(double d) {
    std::string text;
    if (std::isnan(d)) {
      text = ".nan";
    } else if (std::isinf(d)) {
      text = d > 0 ? ".inf" : "-.inf";
    } else {
      char buf[64];
      auto r = std::to_chars(buf, buf + sizeof buf, d);
      text.assign(buf, r.ptr);
      // A float keeps a fraction, so it reads back as a float.
      const auto e = text.find_first_of("eE");
      const auto mantissa = text.substr(0, e);
      if (mantissa.find('.') == std::string::npos) text.insert(e == std::string::npos ? text.size() : e, ".0");
    }
    out << text;
  }

  bool value(const bj::value& v, std::size_t depth) {
    if (depth > json::kMaxDepth) return fail(fmt::format("nesting deeper than {} levels", json::kMaxDepth));
    switch (v.kind()) {
      case bj::kind::null:
        out << YAML::Null;
        return true;
      case bj::kind::bool_:
        out << v.get_bool();
        return true;
      case bj::kind::int64:
        out << v.get_int64();
        return true;
      case bj::kind::uint64:
        out << v.get_uint64();
        return true;
      case bj::kind::double_:
        number(v.get_double());
        return true;
      case bj::kind::string:
        return string(v.get_string(), false);
      case bj::kind::array: {
        // Empty containers as "[]" and "{}" on the key's line.
        if (v.get_array().empty()) {
          out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
          return true;
        }
        out << YAML::BeginSeq;
        for (const auto& e : v.get_array())
          if (!value(e, depth + 1)) return false;
        out << YAML::EndSeq;
        return true;
      }
      case bj::kind::object: {
        const auto& o = v.get_object();
        if (o.empty()) {
          out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
          return true;
        }
        std::vector<const bj::key_value_pair*> order;
        order.reserve(o.size());
        for (const auto& kv : o) order.push_back(&kv);
        std::sort(order.begin(), order.end(),
                  [](const bj::key_value_pair* a, const bj::key_value_pair* b) { return a->key() < b->key(); });
        out << YAML::BeginMap;
        for (const auto* kv : order) {
          out << YAML::Key;
          if (!string(kv->key(), true)) return false;
          out << YAML::Value;
          if (!value(kv->value(), depth + 1)) return false;
        }
        out << YAML::EndMap;
        return true;
      }
    }
    return true;
  }
};


// ---- reading ------------------------------------------------------------------

bool all_of(std::string_view s, std::string_view allowed) {
  return !s.empty() && s.find_first_not_of(allowed) == std::string_view::npos;
}

// An unsigned integer in `base`; nothing when it does not fit.
std::optional<std::uint64_t> unsigned_in(std::string_view digits, int base) {
  std::uint64_t n = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n, base);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return std::nullopt;
  return n;
}

// An integer too large for 64 bits as the float of its value, as JSON
// readers keep such numbers.
double beyond_64_bits(std::string_view digits, int base) {
  long double n = 0;
  for (char c : digits) n = n * base + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  return static_cast<double>(n);
}

bj::value integer(bool negative, std::uint64_t magnitude) {
  if (!negative) {
    if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(magnitude);
    return magnitude;
  }
  if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return -static_cast<std::int64_t>(magnitude);
  if (magnitude == static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1)
    return std::numeric_limits<std::int64_t>::min();
  return -static_cast<double>(magnitude);
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool float_form(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - from;
  };
  const std::size_t whole = digits();
  std::size_t fraction = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    fraction = digits();
    if (whole == 0 && fraction == 0) return false;
  } else if (whole == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// A plain scalar by the core schema.
bj::value plain_scalar(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  std::string_view v = s;
  if (v.starts_with("0o") && all_of(v.substr(2), "01234567")) {
    if (auto n = unsigned_in(v.substr(2), 8)) return integer(false, *n);
    return beyond_64_bits(v.substr(2), 8);
  }
  if (v.starts_with("0x") && all_of(v.substr(2), "0123456789abcdefABCDEF")) {
    if (auto n = unsigned_in(v.substr(2), 16)) return integer(false, *n);
    return beyond_64_bits(v.substr(2), 16);
  }
  const bool negative = v.starts_with('-');
  std::string_view digits = (negative || v.starts_with('+')) ? v.substr(1) : v;
  if (all_of(digits, "0123456789")) {
    if (auto n = unsigned_in(digits, 10)) return integer(negative, *n);
    const double n = beyond_64_bits(digits, 10);
    return negative ? -n : n;
  }
  if (float_form(v)) return std::strtod(s.c_str(), nullptr);
  std::string_view unsigned_part = (negative || v.starts_with('+')) ? v.substr(1) : v;
  if (unsigned_part == ".inf" || unsigned_part == ".Inf" || unsigned_part == ".INF")
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (v == ".nan" || v == ".NaN" || v == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  return bj::value(s);
}

// A scalar by its tag: plain ones ("?") and the core schema's own tags are
// resolved, everything else (quoted, block, "!!str", local tags) is text.
bj::value scalar(const std::string& tag, const std::string& text) {
  if (tag == "?" || tag == "tag:yaml.org,2002:null" || tag == "tag:yaml.org,2002:bool" ||
      tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float")
    return plain_scalar(text);
  return bj::value(text);
}

// The most values one document may hold, copies made by aliases included.
// No manifest comes near it (an object is limited to about 1.5 MiB); it
// stops alias chains that expand a few lines into billions of values.
constexpr std::size_t kMaxValues = std::size_t{1} << 22;

// Builds the tree of one document from parser events (or from the walk of
// a node). A mapping key that is not a scalar, an alias to no anchor or
// nesting past json::kMaxDepth spoils the document; its events are then
// only counted until it ends.
class TreeBuilder : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override { reset(); }
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override {
    if (expecting_key()) return key("null");
    finish(nullptr, anchor);
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (spoiled_) return;
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) return spoil();
    if (expecting_key()) {
      if (!it->second.value.is_string()) return spoil();
      return key(std::string(it->second.value.get_string()));
    }
    // Checked before the copy: a few lines of nested aliases can stand for
    // billions of values.
    if (values_ + it->second.values > kMaxValues) return too_large(mark);
    finish(it->second.value, 0, it->second.values);
  }
  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor, const std::string& value) override {
    if (expecting_key()) {
      if (anchor != 0 && !spoiled_) anchors_[anchor] = Anchored{scalar(tag, value), 1};
      return key(value);
    }
    finish(scalar(tag, value), anchor);
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    open(bj::array(), anchor);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    open(bj::object(), anchor);
  }
  void OnMapEnd() override { close(); }

  bool spoiled() const { return spoiled_; }
  // Why the document grew past kMaxValues, with the place; empty otherwise.
  const std::string& too_large_text() const { return too_large_text_; }

  // The finished document: nothing when it was spoiled or is incomplete.
  std::optional<bj::value> take() {
    if (spoiled_ || !done_) return std::nullopt;
    return std::move(root_);
  }

 private:
  struct Frame {
    bj::value container;
    YAML::anchor_t anchor = 0;
    std::optional<std::string> key;  // a mapping's key waiting for its value
    std::size_t values = 1;          // the container and everything in it
  };
  struct Anchored {
    bj::value value;
    std::size_t values = 1;
  };

  void reset() {
    stack_.clear();
    anchors_.clear();
    root_ = nullptr;
    done_ = false;
    spoiled_ = false;
    ignored_depth_ = 0;
    values_ = 0;
    too_large_text_.clear();
  }
  void too_large(const YAML::Mark& mark) {
    spoil();
    const std::string text = fmt::format("the document holds more than {} values", kMaxValues);
    too_large_text_ = mark.is_null() ? text
                                     : fmt::format("error at line {}, column {}: {}", mark.line + 1, mark.column + 1, text);
  }
  void spoil() { spoiled_ = true; }
  bool expecting_key() const {
    return !spoiled_ && !stack_.empty() && stack_.back().container.is_object() && !stack_.back().key;
  }
  void key(std::string k) {
    if (spoiled_) return;
    stack_.back().key = std::move(k);
  }
  void open(bj::value container, YAML::anchor_t anchor) {
    if (spoiled_ || expecting_key() || stack_.size() >= json::kMaxDepth) {
      spoil();
      ++ignored_depth_;
      return;
    }
    stack_.push_back(Frame{std::move(container), anchor, std::nullopt, 1});
  }
  void close() {
    if (ignored_depth_ > 0) {
      --ignored_depth_;
      return;
    }
    if (spoiled_ || stack_.empty()) return;
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    finish(std::move(f.container), f.anchor, f.values);
  }
  // `values`: what `v` holds, itself included; each value counts once when
  // it is made or copied.
  void finish(bj::value v, YAML::anchor_t anchor, std::size_t values = 1) {
    if (spoiled_) return;
    values_ += values;
    if (values_ > kMaxValues) return too_large(YAML::Mark::null_mark());
    if (anchor != 0) anchors_[anchor] = Anchored{v, values};
    if (stack_.empty()) {
      root_ = std::move(v);
      done_ = true;
      return;
    }
    Frame& f = stack_.back();
    f.values += values;
    if (f.container.is_array()) {
      f.container.get_array().push_back(std::move(v));
    } else {
      f.container.get_object().insert_or_assign(*f.key, std::move(v));
      f.key.reset();
    }
  }

  std::vector<Frame> stack_;
  std::map<YAML::anchor_t, Anchored> anchors_;
  bj::value root_;
  bool done_ = false;
  bool spoiled_ = false;
  std::size_t ignored_depth_ = 0;
  std::size_t values_ = 0;
  std::string too_large_text_;
};

// Hands a node to the builder as the parser would have: a walk of the node
// in document order (aliases are already resolved into shared nodes).
void walk(const YAML::Node& n, TreeBuilder& b, std::size_t depth) {
  const YAML::Mark mark;
  if (depth > json::kMaxDepth) {
    // Deeper than any tree may be: a start the builder refuses.
    b.OnSequenceStart(mark, "?", 0, YAML::EmitterStyle::Default);
    b.OnSequenceEnd();
    return;
  }
  switch (n.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null: b.OnNull(mark, 0); return;
    case YAML::NodeType::Scalar: b.OnScalar(mark, n.Tag(), 0, n.Scalar()); return;
    case YAML::NodeType::Sequence:
      b.OnSequenceStart(mark, n.Tag(), 0, YAML::EmitterStyle::Default);
      for (const auto& e : n) {
        if (b.spoiled()) break;
        walk(e, b, depth + 1);
      }
      b.OnSequenceEnd();
      return;
    case YAML::NodeType::Map:
      b.OnMapStart(mark, n.Tag(), 0, YAML::EmitterStyle::Default);
      for (const auto& kv : n) {
        if (b.spoiled()) break;
        walk(kv.first, b, depth + 1);
        walk(kv.second, b, depth + 1);
      }
      b.OnMapEnd();
      return;
  }
}

std::string syntax_error_text(const YAML::Exception& e) {
  if (e.mark.is_null()) return e.msg;
  return fmt::format("error at line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg);
}

}  // namespace

std::optional<bj::value> to_json(const YAML::Node& node) {
  TreeBuilder b;
  b.OnDocumentStart(YAML::Mark());
  walk(node, b, 0);
  b.OnDocumentEnd();
  return b.take();
}

Documents parse_yaml_documents(std::string_view text) {
  Documents out;
  std::istringstream in{std::string(text)};
  TreeBuilder b;
  try {
    YAML::Parser parser(in);
    while (parser.HandleNextDocument(b)) {
      // A document that grows past the bound ends the reading like a
      // syntax error: skipping it would read as if it were not there.
      if (!b.too_large_text().empty()) {
        out.syntax_error = b.too_large_text();
        break;
      }
      auto v = b.take();
      if (v && !v->is_null()) out.values.push_back(std::move(*v));
    }
  } catch (const YAML::Exception& e) {
    out.syntax_error = syntax_error_text(e);
  }
  return out;
}

Result<std::string> write(const bj::value& v) {
  try {
    Writer w;
    w.out.SetIndent(2);
    w.out.SetNullFormat(YAML::LowerNull);
    w.out.SetBoolFormat(YAML::TrueFalseBool);
    w.out.SetMapFormat(YAML::Block);
    w.out.SetSeqFormat(YAML::Block);
    if (!w.value(v, 0)) return fail("yaml.write", {{"error", w.error}}, w.error);
    if (!w.out.good()) return fail("yaml.write", {{"error", w.out.GetLastError()}}, w.out.GetLastError());
    std::string text(w.out.c_str(), w.out.size());
    text.push_back('\n');
    return text;
  } catch (const std::exception& e) {
    return fail("yaml.write", {{"error", e.what()}}, e.what());
  }
}

}  // namespace platform::yaml
