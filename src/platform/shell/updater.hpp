#pragma once
// The shell's updater: fetches the release manifest from the update server
// fixed at build time, compares its version with the running one, downloads
// this platform's package, verifies its minisign signature against the
// configured public key and installs it. Every failure is an English text
// shown as it is.
//
// Installing on Linux: the package is the new executable itself. It is
// written to a fresh temporary file beside the running executable, the
// signature is verified on exactly those bytes, and one rename puts it in
// place; the running process keeps its old image until it restarts (the
// process plugin). Nothing else is installed (no desktop files, no package
// manager records); an executable in a folder the user may not write to
// cannot be updated and fails with the system's text.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/shell/shell.hpp"

namespace platform::shell::updater {

// Where every release manifest lives on the update server.
inline constexpr std::string_view kManifestPath = "/orvu/orvu-k8s-updates/releases/download/latest/latest.json";
// The manifest's name for this build's platform.
inline constexpr std::string_view kPlatformTarget = "linux-x86_64";
// A manifest is a few KiB of JSON with release notes; more is not one.
inline constexpr std::size_t kMaxManifestBytes = std::size_t{1} << 20;
// The executable is some tens of MiB; the bound stops a server that never ends.
inline constexpr std::size_t kMaxPackageBytes = std::size_t{512} << 20;
// Release downloads are usually redirected once to a storage host.
inline constexpr int kMaxRedirects = 5;

struct Config {
  std::vector<std::string> endpoints;  // manifest URLs, tried in order
  std::string pubkey;                  // base64 of a minisign public key file (152 characters)
  std::string windows_install_mode = "passive";
  // What an install replaces: the running executable when empty.
  std::filesystem::path target;
  // Trust roots of the update server; the system store when absent (which
  // honours SSL_CERT_FILE).
  std::optional<std::string> ca_pem;
  std::string current_version;  // the running version
};

// The build's settings: endpoint on the configured origin, the configured key,
// the running version. Without an origin the endpoint list is empty.
Config build_time_config();
// For the program run under test (--test-commands only): the environment
// variables ORVU_TEST_UPDATER_ENDPOINT and ORVU_TEST_UPDATER_PUBKEY replace
// the endpoint and the key, so a test can run its own release server and key.
Config with_test_overrides(Config c);

// An update the server offers.
struct Update {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;
  std::string url;        // this platform's package
  std::string signature;  // base64 of its .minisig file
};

// Orders two versions "MAJOR.MINOR.PATCH[-PRE][+BUILD]" (a leading "v" is
// ignored; pre-releases order before their release, their dot-separated
// parts numerically where numeric). Empty when either is no such version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

template <class T>
using Outcome = std::expected<T, std::string>;

class Updater {
 public:
  // Fails without an endpoint or with a key that is no minisign key.
  static Outcome<Updater> build(Config config);

  // Fetches the manifest (endpoints in order, the first answer counts): an
  // update when its version is newer than the running one, else empty.
  boost::asio::awaitable<Outcome<std::optional<Update>>> check() const;
  // Downloads, verifies and installs. Calls are serialised across the
  // process: two installs never write the target at once.
  boost::asio::awaitable<Outcome<void>> download_and_install(Update update) const;

  const Config& config() const noexcept { return *config_; }

 private:
  explicit Updater(std::shared_ptr<const Config> c) : config_(std::move(c)) {}
  std::shared_ptr<const Config> config_;
};

// Parses a release manifest. Exposed for tests.
Outcome<std::optional<Update>> read_manifest(std::string_view body, std::string_view current_version);

// The "updater" plugin: check and download_and_install for the page (the
// interface itself updates through the back-end commands); download and
// install alone are refused, since here both are one step. Permission
// "default" admits all four.
Plugin updater_plugin(std::shared_ptr<const Config> config);

}  // namespace platform::shell::updater
