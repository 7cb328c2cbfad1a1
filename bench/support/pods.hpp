#pragma once
// The pods the benchmarks serve: the running pod of the row fixtures, copied
// under names of their own.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/json.hpp"

namespace orvu_bench {

// tests/fixtures/rows/pod_running.json as parsed; the benchmark stops when it
// cannot be read, as nothing it would measure holds without it.
inline boost::json::value running_pod() {
  std::ifstream in(std::string(ORVU_FIXTURES_DIR) + "/rows/pod_running.json", std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  auto v = platform::json::parse(text);
  if (!v) std::abort();
  return *v;
}

// `base` as the i-th of many pods: name and uid of its own, in one of 100 namespaces.
inline boost::json::value numbered_pod(const boost::json::value& base, int i) {
  boost::json::value p = base;
  boost::json::object& meta = p.at("metadata").as_object();
  meta["name"] = "app-" + std::to_string(i);
  meta["namespace"] = "team-" + std::to_string(i % 100);
  meta["uid"] = "uid-" + std::to_string(i);
  return p;
}

}  // namespace orvu_bench
