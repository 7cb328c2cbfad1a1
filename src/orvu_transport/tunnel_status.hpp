#pragma once
// The state of one shared tunnel as its users and the interface see it.
#include <cstdint>
#include <string>
#include <variant>

#include <boost/json/value.hpp>

namespace orvu_transport {

struct TunnelStatus {
  // The first state, and again right after a host key was confirmed.
  struct Connecting {
    bool operator==(const Connecting&) const = default;
  };
  // The SOCKS5 proxy listens at proxy_url ("socks5://127.0.0.1:PORT").
  struct Up {
    std::string proxy_url;
    bool operator==(const Up&) const = default;
  };
  // The last attempt failed and another follows; attempt counts the failures since the tunnel
  // was last up.
  struct Reconnecting {
    std::uint32_t attempt = 0;
    std::string message;
    bool operator==(const Reconnecting&) const = default;
  };
  // A hop presented an unknown key; nothing happens until the user confirms it.
  struct AwaitingHostKey {
    std::string host;
    std::string fingerprint;
    bool operator==(const AwaitingHostKey&) const = default;
  };
  // The supervisor stopped for good.
  struct Failed {
    std::string message;
    bool operator==(const Failed&) const = default;
  };
  using Variant = std::variant<Connecting, Up, Reconnecting, AwaitingHostKey, Failed>;

  Variant value = Connecting{};

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  bool operator==(const TunnelStatus&) const = default;
};

// {"state": "connecting" | "up" | "reconnecting" | "awaitingHostKey" | "failed", ...}; the one
// snake_case key is "proxy_url".
boost::json::value tunnel_status_to_json(const TunnelStatus& status);

}  // namespace orvu_transport
