// Lists every pod of a cluster the way kubectl does (pages of 500, no
// resourceVersion, every object parsed and kept until the end) and compares
// time and peak memory with `kubectl get pods -A -o json` in the same run.
//
//   orvu-bench-list-pods KUBECONFIG KUBECTL EXPECTED_PODS [RUNS]
//   orvu-bench-list-pods --list KUBECONFIG     (one measured run of our side)
//
// Each side runs as a child process; its peak resident memory is the
// ru_maxrss that wait4 reports, its time the wall time from fork to exit.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/kube/client.hpp"
#include "platform/kube/kubeconfig.hpp"

namespace asio = boost::asio;
namespace bj = boost::json;
namespace kube = platform::kube;

namespace {

// Our side: the whole list kept in memory, as kubectl keeps it.
asio::awaitable<int> list_all(kube::ClientConfig cfg, std::vector<bj::value>& pages, std::size_t& count) {
  auto c = kube::Client::create(co_await asio::this_coro::executor, cfg);
  if (!c) {
    std::fprintf(stderr, "%s\n", c.error().describe().c_str());
    co_return 1;
  }
  kube::ResourceRef pods{"", "v1", "pods", ""};
  kube::ListOptions o;
  o.limit = 500;
  while (true) {
    auto page = co_await c->list(pods, o);
    if (!page) {
      std::fprintf(stderr, "%s\n", page.error().describe().c_str());
      co_return 1;
    }
    count += page->at("items").as_array().size();
    auto* cont = page->at("metadata").as_object().if_contains("continue");
    o.continue_token = cont && cont->is_string() ? std::string(cont->get_string()) : std::string();
    pages.push_back(std::move(*page));
    if (o.continue_token.empty()) break;
  }
  co_return 0;
}

int list_mode(const char* kubeconfig) {
  auto k = kube::read_kubeconfig(kubeconfig);
  if (!k) {
    std::fprintf(stderr, "%s\n", k.error().describe().c_str());
    return 1;
  }
  auto cfg = kube::client_config(*k, "admin");
  if (!cfg) {
    std::fprintf(stderr, "%s\n", cfg.error().describe().c_str());
    return 1;
  }
  std::vector<bj::value> pages;
  std::size_t count = 0;
  asio::io_context ioc;
  auto fut = asio::co_spawn(ioc, list_all(*cfg, pages, count), asio::use_future);
  ioc.run();
  int rc = fut.get();
  std::printf("%zu\n", count);
  return rc;
}

struct Sample {
  double seconds = 0;
  double max_rss_mib = 0;
  int status = -1;
  std::string out;
};

// Runs argv, measures it; its standard output is kept when `keep`, else it
// goes to /dev/null.
Sample measure(std::vector<std::string> args, bool keep) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) std::abort();
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    if (keep) {
      ::dup2(pipefd[1], 1);
    } else {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
    }
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  Sample s;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0)
    if (keep) s.out.append(buf, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  s.max_rss_mib = static_cast<double>(ru.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
  s.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--list") return list_mode(argv[2]);
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s KUBECONFIG KUBECTL EXPECTED_PODS [RUNS]\n", argv[0]);
    return 2;
  }
  std::string kubeconfig = argv[1], kubectl = argv[2];
  long expected = std::atol(argv[3]);
  int runs = argc > 4 ? std::atoi(argv[4]) : 3;
  std::string self = "/proc/self/exe";
  char path[4096];
  if (auto len = ::readlink("/proc/self/exe", path, sizeof path - 1); len > 0) self.assign(path, len);

  auto version = measure({kubectl, "version", "--client"}, true);
  std::printf("%s", version.out.c_str());

  std::vector<double> ot, om, kt, km;
  for (int i = 0; i < runs; ++i) {
    // Alternate the sides so that neither always meets a warmer server.
    auto o = measure({self, "--list", kubeconfig}, true);
    if (o.status != 0) {
      std::fprintf(stderr, "our list failed (status %d)\n", o.status);
      return 1;
    }
    long listed = std::atol(o.out.c_str());
    if (listed < expected) {
      std::fprintf(stderr, "listed %ld pods, expected at least %ld\n", listed, expected);
      return 1;
    }
    auto k = measure({kubectl, "--kubeconfig", kubeconfig, "--context", "admin", "get", "pods", "-A", "-o", "json",
                      "--chunk-size=500"},
                     false);
    if (k.status != 0) {
      std::fprintf(stderr, "kubectl failed (status %d)\n", k.status);
      return 1;
    }
    std::printf("run %d: orvu %.2f s %.1f MiB (%ld pods), kubectl %.2f s %.1f MiB\n", i + 1, o.seconds, o.max_rss_mib,
                listed, k.seconds, k.max_rss_mib);
    ot.push_back(o.seconds);
    om.push_back(o.max_rss_mib);
    kt.push_back(k.seconds);
    km.push_back(k.max_rss_mib);
  }
  std::printf("list %ld pods: time %.2f, memory %.2f (orvu/kubectl)\n", expected, median(ot) / median(kt),
              median(om) / median(km));
  return 0;
}
