/*
 * Turns JSON text into Boost.JSON trees and back, reads typed fields out of parsed objects, and
 * replaces files on disk by rename. parse_document() first scans the text for repeated keys
 * without building anything, then hands the same text to parse(), which builds the tree. pretty()
 * and compact() share one recursive writer and differ in the indent they pass; write_document()
 * sends the pretty text through write_file_atomic(). The Fields readers look a key up with get()
 * and fail through shared error builders. Fields holds a pointer into the caller's tree, so that
 * tree has to outlive it.
 */
#include "platform/json.hpp"
#include "platform/json_scan.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <set>
#include <vector>

namespace platform::json {

namespace {

std::unexpected<Error> parse_error(std::string_view text, std::size_t offset, std::string message) {
  return std::unexpected(detail::invalid_at(text, offset, std::move(message)));
}

// The tree builder and the scanning parser both take these options. With different depth limits a
// text could pass one and fail the other.
bj::parse_options options() {
  bj::parse_options o;
  o.max_depth = kMaxDepth;
  return o;
}

// A validating handler for basic_parser that builds nothing and stops at the
// first key that occurs twice in one object. Boost.JSON's own value builder
// silently keeps the last duplicate, so documents are checked with this first.
struct DuplicateKeyHandler : detail::ScanHandler {
  // One set per object that is still open, innermost last. A nested object gets its own set, so
  // {"a":{"a":1}} has no duplicate while {"a":1,"a":2} has one.
  std::vector<std::set<std::string, std::less<>>> keys;
  // Collects a key that the parser delivers in pieces; empty between keys.
  std::string partial;
  std::string duplicate;
  // Off when the handler only locates an ordinary syntax error: a duplicate
  // before it must not stop the parser early.
  bool stop_on_duplicate = true;

  bool on_object_begin(boost::system::error_code&) {
    keys.emplace_back();
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    keys.pop_back();
    return true;
  }
  bool on_key_part(std::string_view s, std::size_t, boost::system::error_code&) {
    partial.append(s);
    return true;
  }
  // Receives the last piece of a key, so the full key is the collected parts plus `s`. Keys are
  // reported between on_object_begin() and on_object_end(), which is why keys.back() exists here.
  bool on_key(std::string_view s, std::size_t, boost::system::error_code& ec) {
    partial.append(s);
    auto [it, inserted] = keys.back().insert(std::move(partial));
    // insert() may have moved the string out, so clearing gives it a known empty state for the
    // next key. The name of a duplicate is therefore copied from the set's element below.
    partial.clear();
    if (!inserted && stop_on_duplicate) {
      duplicate = *it;
      ec = bj::error::syntax;  // any error stops the parser; `duplicate` says why
      return false;
    }
    return true;
  }
};

void write_escaped(std::string& out, std::string_view s) { append_quoted(out, s); }

void write_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";  // JSON has no NaN or infinity
    return;
  }
  auto s = fmt::format("{}", d);
  out += s;
  // 3.0 formats as "3" and becomes "3.0"; 0.5 has its point and 1e+30 its exponent, so both stay
  // as they are.
  if (s.find_first_of(".eE") == std::string::npos) out += ".0";
}

// Writes one value and recurses into containers. `depth` is the level of the value itself:
// children go on lines at depth + 1 and the closing bracket returns to `depth`. With indent 2, the
// 1 in {"a":[1]} is at depth 2 and gets four spaces.
void write_value(std::string& out, const bj::value& v, int indent, int depth) {
  // A negative indent turns line breaks off, which is how compact() gets its single line. Zero
  // would still break lines, without leading spaces.
  auto newline = [&](int d) {
    if (indent < 0) return;
    out.push_back('\n');
    out.append(static_cast<std::size_t>(d * indent), ' ');
  };
  switch (v.kind()) {
    case bj::kind::null: out += "null"; break;
    case bj::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case bj::kind::int64: out += fmt::format("{}", v.get_int64()); break;
    case bj::kind::uint64: out += fmt::format("{}", v.get_uint64()); break;
    case bj::kind::double_: write_double(out, v.get_double()); break;
    case bj::kind::string: write_escaped(out, v.get_string()); break;
    case bj::kind::array: {
      const auto& a = v.get_array();
      // Empty containers leave early; the general path would put a line break between the two
      // brackets.
      if (a.empty()) {
        out += "[]";
        break;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : a) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        write_value(out, e, indent, depth + 1);
      }
      newline(depth);
      out.push_back(']');
      break;
    }
    case bj::kind::object: {
      const auto& o = v.get_object();
      if (o.empty()) {
        out += "{}";
        break;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& kv : o) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        write_escaped(out, kv.key());
        out += indent < 0 ? ":" : ": ";
        write_value(out, kv.value(), indent, depth + 1);
      }
      newline(depth);
      out.push_back('}');
      break;
    }
  }
}

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::unexpected<Error> io_error(const std::filesystem::path& path, int err) {
  auto text = os_error_text(err);
  return fail("io.write", {{"path", path.string()}, {"error", text}}, fmt::format("{}: {}", path.string(), text));
}

// write() may accept fewer bytes than asked: if 4 of 10 are taken, the loop goes on with the
// remaining 6. A signal that interrupts the call causes a retry. On false, errno still holds the
// cause for the caller.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

namespace {
// 0: the byte is written as it is; otherwise the letter after the backslash,
// or 'u' for the \u00XX form. Boost.JSON's serializer uses the same table, so
// text written here reads the same as its output.
constexpr std::array<char, 256> kEscape = [] {
  // Value-initialised to zero, so a byte not named below counts as plain.
  std::array<char, 256> t{};
  // This fill has to come before the named escapes, which overwrite some of its entries: '\n' ends
  // up as 'n' and not 'u'.
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();
}  // namespace

// Alternates between copying a run of plain bytes and escaping the one byte that ended it. Empty
// text gives just the two quotes.
void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    // Runs of plain bytes are copied whole.
    const char* run = p;
    while (p < end && kEscape[static_cast<unsigned char>(*p)] == 0) ++p;
    out.append(run, p);
    if (p == end) break;
    // The cast keeps bytes from 0x80 up from becoming negative table indexes where char is signed.
    const auto c = static_cast<unsigned char>(*p++);
    const char e = kEscape[c];
    if (e == 'u') {
      const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(u, sizeof u);
    } else {
      out.push_back('\\');
      out.push_back(e);
    }
  }
  out.push_back('"');
}

Result<bj::value> parse(std::string_view text) {
  boost::system::error_code ec;
  bj::value v = bj::parse(text, ec, {}, options());
  if (ec) {
    // Boost does not report the offset; re-run the low-level parser to find it.
    bj::basic_parser<DuplicateKeyHandler> p(options());
    p.handler().stop_on_duplicate = false;
    boost::system::error_code ec2;
    // `false` says that no more text follows, so a truncated document is an error and not a pause.
    // ec2 is left unread because the message comes from the first parse; this run supplies the
    // count of bytes consumed.
    auto n = p.write_some(false, text.data(), text.size(), ec2);
    return parse_error(text, n, ec.message());
  }
  return v;
}

Result<bj::value> parse_document(std::string_view text) {
  bj::basic_parser<DuplicateKeyHandler> p(options());
  boost::system::error_code ec;
  auto n = p.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    if (!p.handler().duplicate.empty()) {
      return parse_error(text, n, fmt::format("duplicate field `{}`", p.handler().duplicate));
    }
    return parse_error(text, n, ec.message());
  }
  // The scan produced no value, so the text is read a second time to build it.
  return parse(text);
}

void sort_keys(bj::value& v) {
  if (auto* a = v.if_array()) {
    for (auto& e : *a) sort_keys(e);
    return;
  }
  auto* o = v.if_object();
  if (!o) return;
  // Children are sorted before the early return below, since an object whose own keys are in order
  // may still hold objects whose keys are not.
  for (auto& kv : *o) sort_keys(kv.value());
  const bool sorted = std::is_sorted(o->begin(), o->end(), [](const bj::key_value_pair& a, const bj::key_value_pair& b) {
    return a.key() < b.key();
  });
  if (sorted) return;
  // Sorts pointers to the pairs, so the object stays untouched while the order is worked out. The
  // pointers hold until the object is replaced at the end.
  std::vector<bj::key_value_pair*> order;
  order.reserve(o->size());
  for (auto& kv : *o) order.push_back(&kv);
  std::sort(order.begin(), order.end(),
            [](const bj::key_value_pair* a, const bj::key_value_pair* b) { return a->key() < b->key(); });
  // Uses the same storage as the original, so the final move assignment can take over the memory;
  // with different storage Boost.JSON would copy the elements.
  bj::object out(o->storage());
  out.reserve(o->size());
  for (auto* kv : order) out.emplace(kv->key(), std::move(kv->value()));
  *o = std::move(out);
}

std::string pretty(const bj::value& v) {
  std::string out;
  write_value(out, v, 2, 0);
  return out;
}

std::string compact(const bj::value& v) {
  std::string out;
  write_value(out, v, -1, 0);
  return out;
}

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes, FailedRename failed_rename) {
  std::error_code fec;
  auto parent = path.parent_path();
  if (!parent.empty()) {
    std::filesystem::create_directories(parent, fec);
    if (fec) return io_error(parent, fec.value());
  }
  // The temporary file is a sibling of the target, "a.json.tmp" beside "a.json", because rename()
  // cannot cross file systems.
  auto tmp = path;
  tmp += ".tmp";
  // A stale temporary file of our own is reused (a directory that takes no
  // new names can still receive the new document there); anything else under
  // its name (a symbolic link, a second hard link, a pipe) is never written
  // through: it is removed and the file created afresh.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  struct stat st {};
  // fstat() looks at the descriptor already opened, so the answer is about the file that would be
  // written and not about whatever the name points to by now.
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)) {
    ::close(fd);
    fd = -1;
    // Sends a rejected file into the same remove-and-recreate branch as a symbolic link, for which
    // open() with O_NOFOLLOW reports ELOOP itself.
    errno = ELOOP;
  }
  // ENXIO is what a non-blocking open for writing gives on a pipe without a reader; without
  // O_NONBLOCK that open would hang.
  if (fd < 0 && (errno == ELOOP || errno == ENXIO)) {
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return io_error(tmp, errno);
    // O_EXCL makes this fail if something has taken the name again since the unlink.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  }
  if (fd < 0) return io_error(tmp, errno);
  // Truncation waits until the file has passed the checks, which is why the first open carries no
  // O_TRUNC: that flag would already have emptied a file shared through a second hard link.
  if (::ftruncate(fd, 0) != 0) {
    int err = errno;
    ::close(fd);
    return io_error(tmp, err);
  }
  // The data has to reach the disk before the rename. Otherwise a crash could leave the target's
  // name on an incomplete file.
  bool ok = write_all(fd, bytes) && ::fsync(fd) == 0;
  // Saved before close() can change errno; the value has meaning only when `ok` is false.
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
    err = errno;
    // Returns ahead of the cleanup below, so the complete new text stays under the temporary name.
    if (failed_rename == FailedRename::KeepTemp) return io_error(path, err);
    ok = false;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return io_error(path, err);
  }
  // The rename is durable only once the directory entry is.
  int dfd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A failure to open or sync the directory is not reported: the new document is already in place
  // under its name.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<void> write_document(const std::filesystem::path& path, const bj::value& v) {
  auto text = pretty(v);
  text.push_back('\n');
  return write_file_atomic(path, text);
}

// The phrases carry their article so that they fit after "found" in a wrong_type() message. Both
// integer kinds read the same, because the split between them is a matter of Boost.JSON's storage.
std::string_view kind_name(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: return "null";
    case bj::kind::bool_: return "a boolean";
    case bj::kind::int64:
    case bj::kind::uint64: return "an integer";
    case bj::kind::double_: return "a floating-point number";
    case bj::kind::string: return "a string";
    case bj::kind::array: return "an array";
    case bj::kind::object: return "an object";
  }
  return "a value";
}

std::unexpected<Error> Fields::missing(std::string_view key) {
  auto m = fmt::format("missing field `{}`", key);
  return fail("json.field", {{"message", m}, {"field", std::string(key)}}, m);
}

std::unexpected<Error> Fields::wrong_type(std::string_view key, std::string_view expected, const bj::value& found) {
  auto m = fmt::format("invalid type for `{}`: expected {}, found {}", key, expected, kind_name(found));
  return fail("json.field", {{"message", m}, {"field", std::string(key)}}, m);
}

std::unexpected<Error> Fields::out_of_range(std::string_view key, std::string_view value) {
  auto m = fmt::format("invalid value for `{}`: {} is out of range", key, value);
  return fail("json.field", {{"message", m}, {"field", std::string(key)}}, m);
}

// `what` stands where a key would in the message, because the value being checked may be a root
// that has no key.
Result<Fields> Fields::of(const bj::value& v, std::string_view what) {
  if (!v.is_object()) return wrong_type(what, "an object", v);
  return Fields(v.get_object());
}

const bj::value* Fields::get(std::string_view key) const { return obj_->if_contains(key); }

bool Fields::has(std::string_view key) const {
  auto* v = get(key);
  return v && !v->is_null();
}

// An explicit null counts as missing, here and in the other required readers of this class.
Result<std::string> Fields::str(std::string_view key) const {
  auto* v = get(key);
  if (!v || v->is_null()) return missing(key);
  if (!v->is_string()) return wrong_type(key, "a string", *v);
  return std::string(v->get_string());
}

Result<std::optional<std::string>> Fields::opt_str(std::string_view key) const {
  auto* v = get(key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return wrong_type(key, "a string", *v);
  return std::optional<std::string>{std::string(v->get_string())};
}

// The default covers an absent key and a null. A value of another type is still an error, passed
// on from opt_str().
Result<std::string> Fields::str_or(std::string_view key, std::string_view def) const {
  ORVU_TRY(auto v, opt_str(key));
  return v ? *v : std::string(def);
}

Result<bool> Fields::boolean(std::string_view key) const {
  auto* v = get(key);
  if (!v || v->is_null()) return missing(key);
  if (!v->is_bool()) return wrong_type(key, "a boolean", *v);
  return v->get_bool();
}

Result<bool> Fields::bool_or(std::string_view key, bool def) const {
  auto* v = get(key);
  if (!v || v->is_null()) return def;
  if (!v->is_bool()) return wrong_type(key, "a boolean", *v);
  return v->get_bool();
}

// Accepts the three number kinds that Boost.JSON stores. Integers beyond 2^53 may be rounded by
// the conversion to double.
Result<double> Fields::number(std::string_view key) const {
  auto* v = get(key);
  if (!v || v->is_null()) return missing(key);
  if (v->is_double()) return v->get_double();
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  return wrong_type(key, "a number", *v);
}

// The pointer returned leads into the tree, so it is valid only while that tree lives and is not
// changed.
Result<const bj::object*> Fields::obj(std::string_view key) const {
  auto* v = get(key);
  if (!v || v->is_null()) return missing(key);
  if (!v->is_object()) return wrong_type(key, "an object", *v);
  return &v->get_object();
}

Result<const bj::object*> Fields::opt_obj(std::string_view key) const {
  auto* v = get(key);
  if (!v || v->is_null()) return static_cast<const bj::object*>(nullptr);
  if (!v->is_object()) return wrong_type(key, "an object", *v);
  return &v->get_object();
}

Result<const bj::array*> Fields::arr(std::string_view key) const {
  auto* v = get(key);
  if (!v || v->is_null()) return missing(key);
  if (!v->is_array()) return wrong_type(key, "an array", *v);
  return &v->get_array();
}

Result<const bj::array*> Fields::opt_arr(std::string_view key) const {
  auto* v = get(key);
  if (!v || v->is_null()) return static_cast<const bj::array*>(nullptr);
  if (!v->is_array()) return wrong_type(key, "an array", *v);
  return &v->get_array();
}

namespace detail {

Error invalid_at(std::string_view text, std::size_t offset, std::string message) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  // Has to be formatted before `message` is moved into the parameters below.
  auto detail = fmt::format("{} at line {} column {}", message, line, column);
  return Error::make("json.invalid",
                     {{"message", std::move(message)}, {"line", std::to_string(line)}, {"column", std::to_string(column)}},
                     std::move(detail));
}

}  // namespace detail

}  // namespace platform::json
