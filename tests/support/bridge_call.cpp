// bridge-call NAME JSON: starts orvu-k8s --serve --port 0 with a fresh HOME,
// calls one command through the bridge and prints its answer as JSON on
// standard output (exit 0), or the rejection's text on standard error (exit 1).
//
//   bridge-call [--home DIR] [--test-commands] [--keep-log] NAME [JSON]
#include <cstdio>
#include <cstring>
#include <string>

#include <boost/json.hpp>

#include "support/bridge_client.hpp"

int main(int argc, char** argv) {
  orvu_test::ServeProcess opts;
  opts.args.clear();
  std::optional<orvu_test::TempDir> tmp;
  bool keep_log = false;
  int i = 1;
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
    std::string a = argv[i];
    if (a == "--home" && i + 1 < argc) {
      opts.home = argv[++i];
    } else if (a == "--test-commands") {
      opts.args.push_back("--test-commands");
    } else if (a == "--keep-log") {
      keep_log = true;
    } else {
      std::fprintf(stderr, "bridge-call: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (i >= argc || argc - i > 2) {
    std::fprintf(stderr, "usage: bridge-call [--home DIR] [--test-commands] [--keep-log] NAME [JSON]\n");
    return 2;
  }
  std::string name = argv[i];
  boost::json::value args = boost::json::object();
  if (i + 1 < argc) {
    boost::system::error_code ec;
    args = boost::json::parse(argv[i + 1], ec);
    if (ec) {
      std::fprintf(stderr, "bridge-call: the arguments are not JSON: %s\n", ec.message().c_str());
      return 2;
    }
  }
  if (opts.home.empty()) {
    tmp.emplace();
    opts.home = tmp->path();
  }
  auto client = orvu_test::BridgeClient::start(opts);
  if (!client) {
    std::fprintf(stderr, "bridge-call: %s\n", client.error().c_str());
    return 3;
  }
  auto r = (*client)->invoke(name, std::move(args));
  int code = (*client)->stop();
  if (keep_log) {
    for (auto& l : (*client)->stdout_lines())
      if (!l.starts_with("http://")) std::fprintf(stderr, "%s\n", l.c_str());
    for (auto& l : (*client)->stderr_lines()) std::fprintf(stderr, "%s\n", l.c_str());
    std::fprintf(stderr, "orvu-k8s exited with %d\n", code);
  }
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  std::printf("%s\n", boost::json::serialize(*r).c_str());
  return 0;
}
