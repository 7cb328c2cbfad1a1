#pragma once
// Request targets of the Kubernetes API: escaping of path segments and query
// values, and a query string built one parameter at a time.
#include <string>
#include <string_view>

namespace platform::kube {

// Percent-encodes everything but the unreserved characters (ASCII letters,
// digits, "-", "_", ".", "~"), so a name or value cannot add a path segment
// or parameter of its own. The test is spelled out rather than left to
// std::isalnum, whose answer for bytes above 0x7F follows the process
// locale (the desktop toolkit sets it from the environment).
inline std::string query_escape(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// A value inside a field selector ("involvedObject.name=" + value), escaped
// by the selector grammar of the API server: a backslash before each
// backslash, "," and "=". Unescaped, a "," would start a term of its own
// and a "=" would be refused; escaped, the whole text stays one exact value.
// Names and uids never hold these characters, so their selectors read as
// before.
inline std::string field_selector_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\' || c == ',' || c == '=') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// "?k=v&k2=v2": empty while nothing was added.
struct Query {
  std::string text;
  void add(std::string_view k, std::string_view v) {
    text += text.empty() ? '?' : '&';
    text += k;
    text += '=';
    text += query_escape(v);
  }
};

}  // namespace platform::kube
