#pragma once
// The streamed requests (exec, log, port-forward) of one pod as the test
// cluster's audit log records them: a stream whose ResponseStarted has no
// ResponseComplete under the same audit ID is still open at the API server.
#include <boost/json.hpp>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace orvu_test {

struct StreamAudit {
  std::set<std::string> started, completed;
  std::set<std::string> open() const {
    std::set<std::string> o;
    for (const auto& id : started)
      if (!completed.contains(id)) o.insert(id);
    return o;
  }
};

// `log`: the cluster's CLUSTER_AUDIT_LOG; `subresource`: "exec", "log", ...
inline StreamAudit stream_audit(const std::string& log, const std::string& ns, const std::string& pod,
                                const std::string& subresource) {
  namespace bj = boost::json;
  StreamAudit a;
  std::ifstream file(log, std::ios::binary);
  for (std::string line; std::getline(file, line);) {
    bj::error_code ec;
    bj::value v = bj::parse(line, ec);
    if (ec || !v.is_object()) continue;
    const auto* ref = v.as_object().if_contains("objectRef");
    if (!ref || !ref->is_object()) continue;
    const auto& r = ref->as_object();
    auto is = [&](const char* k, const std::string& want) {
      const auto* x = r.if_contains(k);
      return x && x->is_string() && x->as_string() == want;
    };
    if (!is("namespace", ns) || !is("name", pod) || !is("subresource", subresource)) continue;
    std::string id(v.at("auditID").as_string());
    if (v.at("stage") == "ResponseStarted") a.started.insert(id);
    if (v.at("stage") == "ResponseComplete") a.completed.insert(id);
  }
  return a;
}

}  // namespace orvu_test
