// The known-hosts store on a file of 10,000 lines, half of them hashed: loading it (target at
// most 50 ms) and one lookup, the host-key check of a host near the end (target at most 15 ms).
// Medians of several runs; `ssh-keygen -F` on the same file is printed beside them as the peer.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "orvu_transport/known_hosts.hpp"
#include "platform/crypto.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Keep this even: hashed lines are the odd ones, so the last index, 9999 here, is hashed only
// while the count is even.
constexpr int kLines = 10000;
constexpr int kRuns = 15;
constexpr double kLoadTargetMs = 50.0;
constexpr double kLookupTargetMs = 15.0;

// Builds the SSH wire form of a public key, two strings each led by a four-byte big-endian length:
// 11 for the type name, then 32 for the key bytes. Those bytes all hold the low eight bits of i,
// so keys repeat every 256 lines (9999 gives 15) and the host name tells such entries apart.
std::string key_text(int i) {
  std::string blob(4, '\0');
  blob[3] = 11;
  blob += "ssh-ed25519";
  blob += std::string(3, '\0') + std::string(1, 32) + std::string(32, static_cast<char>(i));
  return platform::crypto::base64_encode(blob);
}

std::string big_file() {
  std::string s;
  for (int i = 0; i < kLines; ++i) {
    std::string name = fmt::format("host-{}.example.org", i);
    if (i % 2) {
      // Five characters plus fifteen digits make a 20-byte salt, the length of a SHA-1 digest; it
      // is the HMAC key and the host name is the message.
      std::string salt = fmt::format("salt-{:015}", i);
      s += "|1|" + platform::crypto::base64_encode(salt) + "|" +
           platform::crypto::base64_encode(platform::crypto::hmac("SHA1", salt, name));
    } else {
      s += name + ",10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250);
    }
    s += " ssh-ed25519 " + key_text(i) + "\n";
  }
  return s;
}

// Sorts its own copy; v must not be empty. With 15 runs it picks index 7, the true middle.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

}  // namespace

int main() {
  auto dir = fs::temp_directory_path() / ("orvu-bench-known-hosts-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto file = dir / "known_hosts";
  // The temporary stream closes at the end of this statement, so the whole file is written before
  // the first load.
  std::ofstream(file, std::ios::binary) << big_file();
  std::vector<double> loads, lookups, keygen;
  int last = kLines - 1;  // hashed: the walk reaches the end and computes every HMAC
  std::string name = fmt::format("host-{}.example.org", last);
  orvu_transport::OfferedHostKey offered{"ssh-ed25519", key_text(last), "SHA256:x"};
  bool accepted = true;
  for (int run = 0; run < kRuns; ++run) {
    auto t = Clock::now();
    auto store = orvu_transport::KnownHosts::load(file);
    loads.push_back(ms_since(t));
    if (!store) {
      std::fprintf(stderr, "load failed: %s\n", store.error().describe().c_str());
      return 1;
    }
    t = Clock::now();
    // A result that tests false from verify counts as acceptance.
    accepted = accepted && !(*store)->verify(name, 22, offered);
    lookups.push_back(ms_since(t));
    t = Clock::now();
    // The peer's time also covers starting a shell and the process.
    int rc = std::system(("ssh-keygen -F " + name + " -f " + file.string() + " >/dev/null 2>&1").c_str());
    keygen.push_back(ms_since(t));
    (void)rc;
  }
  fs::remove_all(dir);
  double load = median(loads), lookup = median(lookups), peer = median(keygen);
  std::printf("known_hosts: %d lines, half hashed\n", kLines);
  std::printf("load: %.2f ms (target <= %.0f ms: %s)\n", load, kLoadTargetMs, load <= kLoadTargetMs ? "met" : "MISSED");
  std::printf("lookup: %.2f ms (target <= %.0f ms: %s)%s\n", lookup, kLookupTargetMs,
              lookup <= kLookupTargetMs ? "met" : "MISSED", accepted ? "" : " [the key was not accepted]");
  std::printf("ssh-keygen -F (process, read and lookup): %.2f ms\n", peer);
  std::printf("ratio load+lookup / ssh-keygen -F: %.2f\n", (load + lookup) / peer);
  // The exit status reflects key acceptance only; a missed target is just printed.
  return accepted ? 0 : 1;
}
