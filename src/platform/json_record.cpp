/*
 * Reads stored documents in which a repeated key is a fault in some objects and harmless in
 * others. parse_records() walks the text with a handler that keeps a stack of open containers, and
 * asks the caller's predicate about each repeated key it meets; if none is refused, parse() reads
 * the text again and supplies the value or the syntax error. The other functions work on raw
 * bytes: one loads a file whole, the others check its encoding and its opening mark.
 */
#include "platform/json_record.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <set>
#include <vector>

#include "platform/json.hpp"
#include "platform/json_scan.hpp"

namespace platform::json {

namespace {

// Walks the document without building it and stops at the first duplicate
// key that the caller calls a record field.
struct RecordHandler : detail::ScanHandler {
  // One open object or array. Arrays are kept on the stack too, though they have no keys, so that
  // they show up as a step in the path.
  struct Frame {
    bool object = false;
    std::set<std::string, std::less<>> keys;
    std::optional<std::string> key;  // the key whose value is being read
  };

  // Has to be set before parsing starts, as on_key() dereferences it without a check. The
  // predicate stays the caller's.
  const IsRecordField* is_field = nullptr;
  std::vector<Frame> frames;
  std::string partial;
  std::string duplicate;

  bool on_object_begin(boost::system::error_code&) {
    frames.push_back(Frame{true, {}, std::nullopt});
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    frames.pop_back();
    return true;
  }
  bool on_array_begin(boost::system::error_code&) {
    frames.push_back(Frame{false, {}, std::nullopt});
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code&) {
    frames.pop_back();
    return true;
  }
  bool on_key_part(std::string_view s, std::size_t, boost::system::error_code&) {
    partial.append(s);
    return true;
  }
  bool on_key(std::string_view s, std::size_t, boost::system::error_code& ec) {
    partial.append(s);
    Frame& f = frames.back();
    // Copied before the insert below moves the string away. It stays set while the value is read,
    // which lets deeper objects find their path.
    f.key = partial;
    auto inserted = f.keys.insert(std::move(partial)).second;
    partial.clear();
    if (!inserted) {
      std::vector<std::optional<std::string>> path;
      path.reserve(frames.size() - 1);
      // The innermost frame is left out, because the path leads to the object and the key is
      // passed separately. In {"items":[{"id":1,"id":2}]} the path is "items", nullopt and the key
      // is "id"; a duplicate in the root has an empty path.
      for (std::size_t i = 0; i + 1 < frames.size(); ++i)
        path.push_back(frames[i].object ? frames[i].key : std::nullopt);
      // KeyPath is a view of the local vector, so the predicate must not keep it after returning.
      if ((*is_field)(KeyPath(path), *f.key)) {
        duplicate = *f.key;
        ec = boost::json::error::syntax;  // any error stops the parser; `duplicate` says why
        return false;
      }
    }
    return true;
  }
};

}  // namespace

Result<boost::json::value> parse_records(std::string_view text, const IsRecordField& is_field) {
  boost::json::parse_options opt;
  opt.max_depth = kMaxDepth;
  boost::json::basic_parser<RecordHandler> p(opt);
  p.handler().is_field = &is_field;
  boost::system::error_code ec;
  auto n = p.write_some(false, text.data(), text.size(), ec);
  if (ec && !p.handler().duplicate.empty())
    return std::unexpected(detail::invalid_at(text, n, fmt::format("duplicate field `{}`", p.handler().duplicate)));
  // Syntax faults (and the value itself) come from the ordinary reader, which
  // reports them in the same form as every other parse.
  return parse(text);
}

Result<std::optional<std::string>> read_document_bytes(const std::filesystem::path& path) {
  auto failed = [&](int err) {
    auto text = fmt::format("{} (os error {})", std::strerror(err), err);
    return fail("io.read", {{"path", path.string()}, {"error", text}}, fmt::format("{}: {}", path.string(), text));
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // An absent file is an empty optional, while an existing empty file comes back as an empty
    // string.
    if (errno == ENOENT) return std::optional<std::string>{};
    return failed(errno);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close() may overwrite errno, so the cause is saved first.
      int err = errno;
      ::close(fd);
      return failed(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>{std::move(out)};
}

// Takes one sequence per turn: the lead byte sets the length and may narrow the range of the
// second byte. ED A0 80, which would be the surrogate U+D800, fails because after ED the second
// byte may go no higher than 9F.
bool is_valid_utf8(std::string_view text) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size(), i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      // Lands here for a continuation byte without a lead, for C0 and C1, which could start only
      // overlong forms, and for F5 and above.
      return false;
    }
    // Refuses a sequence cut off by the end of the text, and so keeps the reads below in bounds.
    if (n - i < len) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if ((s[i + k] & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

bool starts_with_bom(std::string_view text) noexcept { return text.starts_with("\xEF\xBB\xBF"); }

}  // namespace platform::json
