#pragma once
// The tray icon: a tooltip, a menu of plain items and a click. Whoever builds
// it hands over the handlers; the backend raises them on the main thread.
//
// The AppIndicator backend (Linux) cannot see a left click: the tray host
// only shows the menu then. A middle click reaches it as the activation of
// the menu item named `click_item` (AppIndicator's secondary activation),
// which it raises as the click event; choosing that item from the menu
// raises the menu event as usual, so giving both the same action ("show the
// window") makes either way work.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace platform::shell {

struct TrayItem {
  std::string id;
  std::string label;
};

struct TrayConfig {
  std::string id;       // stable, unique per application ("dev.example.app")
  std::string tooltip;  // also the title shown by tray hosts
  std::string icon_name;  // an icon theme name; empty: a generic one
  std::vector<TrayItem> items;
  std::string click_item;  // the item a middle click activates; empty: none
  std::function<void(std::string_view id)> on_menu;
  std::function<void()> on_click;
  // Whether a tray host shows the icon; raised when that changes.
  std::function<void(bool connected)> on_connection;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // The events as the tray host would raise them; tests drive the handlers
  // through these.
  virtual void activate_item(std::string_view id) = 0;
  virtual void click() = 0;
  virtual bool connected() const = 0;
};

// The tray through libayatana-appindicator (on the main thread, after GTK
// started). Error key "tray.create" when it cannot be built; the program goes
// on without a tray then.
Result<std::unique_ptr<Tray>> build_appindicator_tray(TrayConfig config);

}  // namespace platform::shell
