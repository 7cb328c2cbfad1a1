/*
 * Turns a tunnel status into a JSON object by visiting its variant, with a fixed "state" tag and
 * the fields of the alternative it holds.
 */
#include "orvu_transport/tunnel_status.hpp"

#include <boost/json/object.hpp>

namespace orvu_transport {

namespace {
// std::visit needs a matching overload for every alternative, so a new status left out here does
// not compile.
struct ToJson {
  boost::json::object operator()(const TunnelStatus::Connecting&) const { return {{"state", "connecting"}}; }
  boost::json::object operator()(const TunnelStatus::Up& s) const { return {{"state", "up"}, {"proxy_url", s.proxy_url}}; }
  boost::json::object operator()(const TunnelStatus::Reconnecting& s) const {
    return {{"state", "reconnecting"}, {"attempt", s.attempt}, {"message", s.message}};
  }
  boost::json::object operator()(const TunnelStatus::AwaitingHostKey& s) const {
    return {{"state", "awaitingHostKey"}, {"host", s.host}, {"fingerprint", s.fingerprint}};
  }
  boost::json::object operator()(const TunnelStatus::Failed& s) const {
    return {{"state", "failed"}, {"message", s.message}};
  }
};
}  // namespace

boost::json::value tunnel_status_to_json(const TunnelStatus& status) { return std::visit(ToJson{}, status.value); }

}  // namespace orvu_transport
