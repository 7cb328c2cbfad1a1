#include "platform/yaml.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <string_view>
#include <vector>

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

}  // namespace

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
