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

  ~AppIndicatorTray() override {
    g_idle_remove_by_data(this);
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
    g_object_ref_sink(menu_);
    GtkWidget* click_target = nullptr;
    for (const auto& item : config_.items) {
      GtkWidget* w = gtk_menu_item_new_with_label(item.label.c_str());
      items_.emplace(w, item.id);
      g_signal_connect(w, "activate", G_CALLBACK(&AppIndicatorTray::on_activate), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
      if (item.id == config_.click_item) {
        click_target = w;
        g_signal_connect(w, "activate-item", G_CALLBACK(&AppIndicatorTray::on_activate_item), this);
      }
    }
    gtk_widget_show_all(GTK_WIDGET(menu_));
    app_indicator_set_menu(indicator_, menu_);
    if (click_target) {
      click_widget_ = click_target;
      app_indicator_set_secondary_activate_target(indicator_, click_target);
    }
    g_signal_connect(indicator_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(&AppIndicatorTray::on_connection),
                     this);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }

  // The calls the tray host's requests end in: a menu choice activates the
  // item (dbusmenu), a middle click activates the click item through its
  // mnemonic (AppIndicator's secondary activation).
  void activate_item(std::string_view id) override {
    for (auto& [w, item_id] : items_)
      if (item_id == id) gtk_menu_item_activate(GTK_MENU_ITEM(w));
  }
  void click() override {
    if (click_widget_) gtk_widget_mnemonic_activate(click_widget_, FALSE);
    else raise_click();
  }
  bool connected() const override { return connected_; }

 private:
  void raise_menu(const std::string& id) {
    LOG_DEBUG(kTarget, "tray menu item", {"id", id});
    if (config_.on_menu) config_.on_menu(id);
  }
  void raise_click() {
    LOG_DEBUG(kTarget, "tray click");
    if (config_.on_click) config_.on_click();
  }

  // A menu choice emits only "activate"; a middle click emits "activate-item"
  // whose default handler emits "activate" first. So the click item's
  // "activate" waits for the end of the current emission to learn which of
  // the two it was.
  static void on_activate(GtkMenuItem* w, gpointer self_p) {
    auto* self = static_cast<AppIndicatorTray*>(self_p);
    auto it = self->items_.find(GTK_WIDGET(w));
    if (it == self->items_.end()) return;
    if (GTK_WIDGET(w) != self->click_widget_) return self->raise_menu(it->second);
    self->click_pending_ = true;
    self->pending_was_click_ = false;
    g_idle_add(&AppIndicatorTray::resolve_pending, self);
  }

  static void on_activate_item(GtkMenuItem*, gpointer self_p) {
    auto* self = static_cast<AppIndicatorTray*>(self_p);
    if (self->click_pending_) self->pending_was_click_ = true;
    else self->raise_click();
  }

  static gboolean resolve_pending(gpointer self_p) {
    auto* self = static_cast<AppIndicatorTray*>(self_p);
    if (!self->click_pending_) return G_SOURCE_REMOVE;
    self->click_pending_ = false;
    if (self->pending_was_click_) self->raise_click();
    else self->raise_menu(self->items_[self->click_widget_]);
    return G_SOURCE_REMOVE;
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
  GtkWidget* click_widget_ = nullptr;
  std::map<GtkWidget*, std::string> items_;
  bool connected_ = false;
  bool click_pending_ = false;
  bool pending_was_click_ = false;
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
