#pragma once
// The tray icon: a tooltip, a menu of plain items and the pointer events on
// the icon. Whoever builds it hands over the handlers; the backend raises
// them on the main thread.
//
// The AppIndicator backend (Linux) raises no pointer events: the tray host
// opens the menu on a click and tells the application nothing, and its
// secondary activation (a middle click) would arrive as the activation of a
// menu item, indistinguishable from choosing it. On_pointer serves backends
// whose host reports the clicks on the icon.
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

// A pointer event on the icon, as tray hosts that report them describe it.
enum class TrayButton { Left, Right, Middle };
enum class TrayButtonState { Up, Down };
struct TrayPointerEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  TrayButton button = TrayButton::Left;
  TrayButtonState state = TrayButtonState::Up;
};

struct TrayConfig {
  std::string id;       // stable, unique per application ("dev.example.app")
  std::string tooltip;  // also the title shown by tray hosts
  std::string icon_name;  // an icon theme name; empty: a generic one
  std::vector<TrayItem> items;
  // Whether a left click opens the menu. Hosts of the AppIndicator backend
  // decide this themselves (they open it on any click).
  bool menu_on_left_click = false;
  std::function<void(std::string_view id)> on_menu;
  std::function<void(const TrayPointerEvent&)> on_pointer;
  // Whether a tray host shows the icon; raised when that changes.
  std::function<void(bool connected)> on_connection;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // The events as the tray host would raise them; tests drive the handlers
  // through these.
  virtual void activate_item(std::string_view id) = 0;
  // The labels of the menu, in order, as the tray host shows them.
  virtual std::vector<TrayItem> menu_items() const = 0;
  virtual bool connected() const = 0;
};

// The tray through libayatana-appindicator (on the main thread, after GTK
// started). Error key "tray.create" when it cannot be built; the program goes
// on without a tray then.
Result<std::unique_ptr<Tray>> build_appindicator_tray(TrayConfig config);

}  // namespace platform::shell
