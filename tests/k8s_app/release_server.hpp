#pragma once
// A release server for the update tests: HTTPS on loopback with a test CA,
// and a minisign key pair made for the test run (never a built-in key). It
// serves whatever the test puts under a path: the manifest, packages, their
// signatures, a 404 or a download that breaks off.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <boost/json.hpp>

#include "platform/crypto.hpp"
#include "platform/http_test_server.hpp"
#include "platform/shell/updater.hpp"

namespace orvu_test {

namespace fs = std::filesystem;

inline std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
inline void write_all(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline void write_all_dirs(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  write_all(p, bytes);
}

// Certificates and keys, made once per test program.
class ReleaseKeys {
 public:
  static const ReleaseKeys& get() {
    static ReleaseKeys k;
    return k;
  }
  fs::path dir;
  std::string ca_pem;
  std::string pubkey;        // base64 of test.pub, as the configuration holds it
  std::string other_pubkey;  // of a second key

  ~ReleaseKeys() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // The base64 text of the .minisig file of `bytes`, signed with the test key
  // (or the other key); legacy: the unhashed Ed25519 form.
  std::string sign(std::string_view bytes, bool other_key = false, bool legacy = false) const {
    static std::atomic<int> n{0};
    fs::path f = dir / ("blob" + std::to_string(n++));
    write_all(f, bytes);
    std::string cmd = "minisign -S -s '" + (dir / (other_key ? "other.key" : "test.key")).string() + "' -m '" +
                      f.string() + "' -t 'orvu test release'" + (legacy ? " -l" : "") + " </dev/null >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return platform::crypto::base64_encode(read_all(fs::path(f.string() + ".minisig")));
  }

 private:
  ReleaseKeys() {
    dir = fs::temp_directory_path() / ("orvu-release-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::string script =
        "set -e; cd '" + dir.string() + "'; "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.crt "
        "-subj /CN=orvu-test-ca -days 2 2>/dev/null; "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout srv.key -out srv.csr "
        "-subj /CN=release 2>/dev/null; "
        "printf 'subjectAltName=IP:127.0.0.1\\n' > ext; "
        "openssl x509 -req -in srv.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out srv.crt -days 2 "
        "-extfile ext 2>/dev/null; "
        "minisign -G -W -p test.pub -s test.key >/dev/null </dev/null; "
        "minisign -G -W -p other.pub -s other.key >/dev/null </dev/null";
    write_all(dir / "gen.sh", script + "\n");
    int rc = std::system(("bash '" + (dir / "gen.sh").string() + "'").c_str());
    if (rc != 0) throw std::runtime_error("could not make the release test keys (openssl, minisign)");
    ca_pem = read_all(dir / "ca.crt");
    pubkey = platform::crypto::base64_encode(read_all(dir / "test.pub"));
    other_pubkey = platform::crypto::base64_encode(read_all(dir / "other.pub"));
  }
};

class ReleaseServer {
 public:
  struct Route {
    unsigned status = 200;
    std::string body;
    bool cut_short = false;  // announce the full length, send half, close
  };

  ReleaseServer() : tls_(make_ctx()), server_([this](test_http::ServerConn& c) { serve(c); }, &tls_) {}

  std::string origin() const { return server_.url("https"); }
  std::string endpoint() const { return origin() + std::string(platform::shell::updater::kManifestPath); }

  void put(const std::string& path, Route r) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(r);
  }
  // The manifest offering `version` with a package at /pkg/<name>.
  void offer(const std::string& version, std::optional<std::string> notes, const std::string& package_path,
             const std::string& signature) {
    boost::json::object linux_entry{{"url", origin() + package_path}, {"signature", signature}};
    boost::json::object m{{"version", version},
                          {"notes", notes ? boost::json::value(*notes) : boost::json::value(nullptr)},
                          {"pub_date", "2026-09-20T10:00:00Z"},
                          {"platforms", boost::json::object{{"linux-x86_64", linux_entry}}}};
    put(std::string(platform::shell::updater::kManifestPath), {200, boost::json::serialize(m)});
  }
  int hits(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
  }
  int manifest_hits() const { return hits(std::string(platform::shell::updater::kManifestPath)); }
  // When the first request for the manifest arrived, if one did.
  std::optional<std::chrono::steady_clock::time_point> first_manifest_hit() const {
    std::lock_guard lock(mu_);
    return first_manifest_hit_;
  }

 private:
  static boost::asio::ssl::context make_ctx() {
    const auto& k = ReleaseKeys::get();
    boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_server);
    ctx.use_certificate_chain_file((k.dir / "srv.crt").string());
    ctx.use_private_key_file((k.dir / "srv.key").string(), boost::asio::ssl::context::pem);
    return ctx;
  }

  void serve(test_http::ServerConn& c) {
    while (auto req = c.read()) {
      std::string path(req->target());
      Route r{404, "Not Found"};
      {
        std::lock_guard lock(mu_);
        ++hits_[path];
        if (path == platform::shell::updater::kManifestPath && !first_manifest_hit_)
          first_manifest_hit_ = std::chrono::steady_clock::now();
        if (auto it = routes_.find(path); it != routes_.end()) r = it->second;
      }
      if (r.cut_short) {
        std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\n\r\n";
        c.write(head + r.body.substr(0, r.body.size() / 2));
        return;
      }
      if (!c.write(test_http::response(r.status, r.body))) return;
    }
  }

  boost::asio::ssl::context tls_;
  mutable std::mutex mu_;
  std::map<std::string, Route> routes_;
  std::map<std::string, int> hits_;
  std::optional<std::chrono::steady_clock::time_point> first_manifest_hit_;
  test_http::Server server_;
};

}  // namespace orvu_test
