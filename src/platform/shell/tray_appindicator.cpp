/*
 * Shows the tray icon and its menu through libayatana-appindicator and turns GTK signals into
 * calls of the configured handlers. The factory constructs the object first and then calls
 * build(), which creates the indicator and menu and connects signals that carry a raw pointer to
 * the object. A menu choice, real or raised by activate_item, runs through on_activate to on_menu;
 * a change of the tray host runs through on_connection.
 */
#if defined(ORVU_HAVE_GTK)
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <map>

#include "platform/log.hpp"
#include "platform/shell/tray.hpp"

namespace platform::shell {

namespace {

constexpr std::string_view kTarget = "platform::shell::tray";
constexpr const char* kDefaultIcon = "application-x-executable";

class AppIndicatorTray final : public Tray {
 public:
  explicit AppIndicatorTray(TrayConfig c) : config_(std::move(c)) {}

  // The signals are disconnected before the references are dropped: if something else still holds
  // the indicator or an item, it must not call back into a destroyed object. The item pointers are
  // borrowed from the menu, so the loop has to run before menu_ is released. Both null checks
  // matter after a failed build().
  ~AppIndicatorTray() override {
    if (indicator_) {
      g_signal_handlers_disconnect_by_data(indicator_, this);
      g_object_unref(indicator_);
    }
    for (auto& [w, id] : items_) g_signal_handlers_disconnect_by_data(w, this);
    if (menu_) g_object_unref(menu_);
  }

  Result<void> build() {
    const char* icon = config_.icon_name.empty() ? kDefaultIcon : config_.icon_name.c_str();
    indicator_ = app_indicator_new(config_.id.c_str(), icon, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator_) return fail("tray.create", {}, "app_indicator_new failed");
    app_indicator_set_title(indicator_, config_.tooltip.c_str());
    menu_ = GTK_MENU(gtk_menu_new());
    // A new GTK widget starts with a floating reference; sinking it makes this object an owner,
    // matched by the unref in the destructor.
    g_object_ref_sink(menu_);
    for (const auto& item : config_.items) {
      GtkWidget* w = gtk_menu_item_new_with_label(item.label.c_str());
      items_.emplace(w, item.id);
      g_signal_connect(w, "activate", G_CALLBACK(&AppIndicatorTray::on_activate), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
    }
    gtk_widget_show_all(GTK_WIDGET(menu_));
    app_indicator_set_menu(indicator_, menu_);
    g_signal_connect(indicator_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(&AppIndicatorTray::on_connection),
                     this);
    // Comes last, so the menu and the connection handler are in place when the icon becomes
    // active.
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }

  // A menu choice of the tray host (dbusmenu) ends in the item's activation.
  void activate_item(std::string_view id) override {
    // Goes on after a match, so items sharing an id are all activated; an unknown id does nothing.
    for (auto& [w, item_id] : items_)
      if (item_id == id) gtk_menu_item_activate(GTK_MENU_ITEM(w));
  }
  std::vector<TrayItem> menu_items() const override {
    std::vector<TrayItem> out;
    // Asks the menu for the order, because items_ is sorted by pointer. The returned list is ours
    // to free, the widgets in it are not.
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu_));
    for (GList* l = children; l; l = l->next) {
      auto it = items_.find(GTK_WIDGET(l->data));
      if (it == items_.end()) continue;
      const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(l->data));
      out.push_back({it->second, label ? label : ""});
    }
    g_list_free(children);
    return out;
  }
  bool connected() const override { return connected_; }

 private:
  static void on_activate(GtkMenuItem* w, gpointer self_p) {
    auto* self = static_cast<AppIndicatorTray*>(self_p);
    auto it = self->items_.find(GTK_WIDGET(w));
    if (it == self->items_.end()) return;
    LOG_DEBUG(kTarget, "tray menu item", {"id", it->second});
    if (self->config_.on_menu) self->config_.on_menu(it->second);
  }

  static void on_connection(AppIndicator*, gboolean connected, gpointer self_p) {
    auto* self = static_cast<AppIndicatorTray*>(self_p);
    self->connected_ = connected;
    LOG_INFO(kTarget, "tray host", {"connected", static_cast<bool>(connected)});
    if (self->config_.on_connection) self->config_.on_connection(connected);
  }

  TrayConfig config_;
  AppIndicator* indicator_ = nullptr;
  GtkMenu* menu_ = nullptr;
  std::map<GtkWidget*, std::string> items_;
  bool connected_ = false;
};

}  // namespace

Result<std::unique_ptr<Tray>> build_appindicator_tray(TrayConfig config) {
  if (config.id.empty()) return fail("tray.create", {}, "the tray needs an id");
  auto tray = std::make_unique<AppIndicatorTray>(std::move(config));
  if (auto r = tray->build(); !r) return std::unexpected(r.error());
  return std::unique_ptr<Tray>(std::move(tray));
}

}  // namespace platform::shell
#endif
