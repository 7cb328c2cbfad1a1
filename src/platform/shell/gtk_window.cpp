/*
 * Runs the application's page in a GTK window with a WebKit view and supplies native file dialogs
 * and desktop notifications. run_window() builds the window, turns the GLib main loop until exit()
 * queues its end, then takes everything down. A page's calls arrive as script messages and go to
 * the shell through the current page link; answers wait in that link's queue, from which pump()
 * and deliver() send one batch at a time. The link is closed when a load starts and replaced when
 * an own document is committed, so frames never cross from one document to the next. GTK and
 * WebKit work belongs to the main thread.
 */
#if defined(ORVU_HAVE_GTK)
#include "platform/shell/gtk_window.hpp"

#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <linux/close_range.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <boost/asio/bind_executor.hpp>
#include <boost/json.hpp>

#include "platform/home_dir.hpp"
#include "platform/log.hpp"
#include "platform/shell/bridge_protocol.hpp"
#include "platform/shell/program_file.hpp"
#include "platform/utf8.hpp"

namespace platform::shell {

namespace bj = boost::json;

namespace {

constexpr std::string_view kTarget = "platform::shell::window";
// The script message handler's name: window.webkit.messageHandlers.orvu.
constexpr const char* kHandlerName = "orvu";
// How long asking the session bus for a notification server may block the
// main thread before the answer counts as "none".
constexpr int kBusQueryTimeoutMs = 1000;

// Delivers one batch of frames to the page. The frames travel as the
// function's argument (an array of strings), never inside the script text.
constexpr std::string_view kDeliverScript = R"js(
const receive = window.__orvuReceive;
if (typeof receive !== "function") return 0;
const frames = batch.split("\n");
for (const f of frames) receive(f);
return frames.length;
)js";

// The test probe (WindowOptions::test_probe), run once in the loaded page.
constexpr std::string_view kProbeScript = R"js(
// The page's module may still be on its way when the load is reported.
for (let i = 0; i < 100 && !window.orvuIpc; i++) await new Promise((r) => setTimeout(r, 100));
const ipc = window.orvuIpc;
if (!ipc) return JSON.stringify({ error: "the page has no bridge" });
const out = { backend: ipc.backend };
try {
  out.echo = await ipc.invoke("test_echo", { probe: "window", text: "Grüße ✓" });
  const got = [];
  const ch = new ipc.Channel();
  ch.onmessage = (m) => got.push(m.n);
  out.streamed = await ipc.invoke("test_stream", { channel: ch, count: 3 });
  for (let i = 0; i < 50 && !ch.ended; i++) await new Promise((r) => setTimeout(r, 20));
  out.channel = got;
  out.channelEnded = ch.ended;
  // A burst larger than one batch, in order, with its end marker.
  const many = [];
  const big = new ipc.Channel();
  big.onmessage = (m) => many.push(m.n);
  await ipc.invoke("test_stream", { channel: big, count: 5000, bytes: 1000 });
  for (let i = 0; i < 100 && !big.ended; i++) await new Promise((r) => setTimeout(r, 20));
  out.burst = many.length === 5000 && many.every((n, i) => n === i) && big.ended;
  const events = [];
  const unlisten = await ipc.listen("probe-event", (e) => events.push(e.payload));
  await ipc.invoke("test_emit", { event: "probe-event", payload: { n: 1 } });
  for (let i = 0; i < 50 && events.length === 0; i++) await new Promise((r) => setTimeout(r, 20));
  await unlisten();
  out.events = events;
  // Leaving the application's content and opening windows are refused; the
  // page stays and its bridge keeps working.
  // (Another host of the own scheme: scripts run by the back end count as
  // the user's gesture, and a web address would go to the system browser.)
  window.open("orvu://elsewhere/popup");
  location.href = "orvu://elsewhere/away";
  await new Promise((r) => setTimeout(r, 300));
  out.stayed = location.href;
  try {
    await ipc.invoke("plugin:notification|notify", { options: { title: "orvu plugin probe", body: "through the plugin" } });
    out.pluginNotify = "shown";
  } catch (e) { out.pluginNotify = String(e); }
  try { await ipc.invoke("plugin:dialog|message", { message: "x" }); out.messageBox = "admitted"; }
  catch (e) { out.messageBox = String(e); }
  try { await ipc.invoke("no_such_command"); } catch (e) { out.unknown = String(e); }
  out.notificationGranted = await ipc.invoke("plugin:notification|is_permission_granted");
  out.permission = await Notification.requestPermission();
  new Notification("orvu probe", { body: "a notification from the page" });
  out.cspBlocked = await new Promise((resolve) => {
    document.addEventListener("securitypolicyviolation", (e) => resolve(e.effectiveDirective), { once: true });
    const d = document.createElement("div");
    d.innerHTML = '<img src="data:," onerror="window.__probeInline = 1">';
    document.body.appendChild(d);
    setTimeout(() => resolve(window.__probeInline ? "inline script ran" : "no report"), 2000);
  });
  out.storedBefore = localStorage.getItem("orvu.probe");
  localStorage.setItem("orvu.probe", "kept");
  if (out.storedBefore === null) {
    // First launch: a save dialog the test answers.
    out.saved = await ipc.invoke("plugin:dialog|save", {
      options: { title: "Save probe", defaultPath: "/tmp/orvu-probe.csv", filters: [{ name: "CSV", extensions: ["csv"] }] },
    });
  } else if (localStorage.getItem("orvu.restarted") === null) {
    // A later launch restarts once; the new process finds the mark.
    localStorage.setItem("orvu.restarted", "1");
    await new Promise((r) => setTimeout(r, 1000));
    out.restarting = true;
    ipc.invoke("plugin:process|restart").catch((e) => console.error("restart failed: " + e));
  } else {
    out.restarted = true;
  }
  // A text field the test types into; the page reports its value whenever
  // the window is hidden or shown, so a test can see the page survive.
  const field = document.createElement("input");
  field.id = "orvu-probe-field";
  field.style.cssText = "position:fixed;top:8px;left:8px;width:320px;height:32px;z-index:2147483647";
  document.body.appendChild(field);
  field.focus();
  document.addEventListener("visibilitychange", () => {
    ipc.invoke("test_log", { visibility: document.visibilityState, typed: field.value }).catch(() => {});
  });
} catch (e) {
  out.error = String(e);
}
return JSON.stringify(out);
)js";

// Accepts a null error and one without a message, so failure paths can use it without checking
// first.
std::string gerror_text(GError* e) { return e && e->message ? e->message : "unknown error"; }

// ---- notifications ----

class DesktopNotifications final : public NotificationBackend {
 public:
  // libnotify is initialised once for the whole process; with a second instance the first
  // application name stays in force.
  explicit DesktopNotifications(std::string app_name) {
    if (!notify_is_initted()) notify_init(app_name.c_str());
  }

  // Counts a server as present when its bus name has an owner now or the bus could start one on
  // demand. The second question is sent only when the first says no, so the queries can block the
  // caller for up to two timeouts.
  bool server_present() {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
      LOG_DEBUG(kTarget, "no session bus", {"error", gerror_text(err)});
      g_clear_error(&err);
      return false;
    }
    bool present = name_has_owner(bus) || name_activatable(bus);
    // The session connection is shared within the process; this drops just the reference taken
    // above.
    g_object_unref(bus);
    return present;
  }

  bj::value permission_granted() override { return server_present(); }
  // The user is not asked: the answer follows from server_present() alone, as "granted" or
  // "denied".
  bj::value request_permission() override { return server_present() ? "granted" : "denied"; }

  // A title or body that is missing or not a string reads as empty text, and so do options that
  // are no object; the shape of the options does not fail the call.
  Result<void> notify(const bj::value& options) override {
    std::string title, body;
    if (options.is_object()) {
      if (auto* t = options.as_object().if_contains("title"); t && t->is_string()) title = t->as_string();
      if (auto* b = options.as_object().if_contains("body"); b && b->is_string()) body = b->as_string();
    }
    return show(title, body);
  }

  // Static because the page's own Notification objects come here too, through
  // on_show_notification(), without an instance. Both texts are repaired first, since they travel
  // over D-Bus, which accepts nothing but valid UTF-8. An empty body is passed as null, meaning no
  // body.
  static Result<void> show(const std::string& title, const std::string& body) {
    std::string t = utf8::repair(title), b = utf8::repair(body);
    NotifyNotification* n = notify_notification_new(t.c_str(), b.empty() ? nullptr : b.c_str(), nullptr);
    GError* err = nullptr;
    bool ok = notify_notification_show(n, &err);
    // Released before the result is looked at, so both outcomes free it. It is the local handle; a
    // notification already shown belongs to the server.
    g_object_unref(n);
    if (!ok) {
      std::string why = gerror_text(err);
      g_clear_error(&err);
      LOG_WARN(kTarget, "notification not shown", {"error", why});
      return fail("notification.show", {{"error", why}}, why);
    }
    LOG_DEBUG(kTarget, "notification shown", {"title", t});
    return {};
  }

 private:
  // Sends one query to the bus itself and lets `read` reduce the reply to a yes or no. GLib checks
  // the reply against `reply_type`, so `read` can unpack it without a check of its own. An error
  // or a timeout counts as no. The call consumes the floating `args`, so the callers do not free
  // them.
  static bool call_bool(GDBusConnection* bus, const char* method, GVariant* args, const char* reply_type,
                        std::function<bool(GVariant*)> read) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", method, args, G_VARIANT_TYPE(reply_type),
                                              G_DBUS_CALL_FLAGS_NONE, kBusQueryTimeoutMs, nullptr, &err);
    if (!r) {
      LOG_DEBUG(kTarget, "session bus query failed", {"method", method}, {"error", gerror_text(err)});
      g_clear_error(&err);
      return false;
    }
    bool v = read(r);
    g_variant_unref(r);
    return v;
  }
  static bool name_has_owner(GDBusConnection* bus) {
    return call_bool(bus, "NameHasOwner", g_variant_new("(s)", "org.freedesktop.Notifications"), "(b)",
                     [](GVariant* r) {
                       gboolean b = FALSE;
                       g_variant_get(r, "(b)", &b);
                       return static_cast<bool>(b);
                     });
  }
  static bool name_activatable(GDBusConnection* bus) {
    return call_bool(bus, "ListActivatableNames", nullptr, "(as)", [](GVariant* r) {
      GVariantIter* it = nullptr;
      const char* name = nullptr;
      bool found = false;
      g_variant_get(r, "(as)", &it);
      // "&s" borrows the names from the reply, so there is nothing to free for a name; the
      // iterator itself was allocated by g_variant_get and is freed below.
      while (g_variant_iter_loop(it, "&s", &name))
        if (std::strcmp(name, "org.freedesktop.Notifications") == 0) found = true;
      g_variant_iter_free(it);
      return found;
    });
  }
};

// ---- dialogs ----

class NativeDialogs final : public DialogBackend {
 public:
  // Callable from any thread: the dialog opens on the main thread.
  void file_dialog(std::string_view kind, const bj::value& options, const Reply& reply) override {
    // Carries the request to the main thread. The options are already read into it on the calling
    // thread, so the caller's JSON value need not outlive this call.
    struct Request {
      bool save;
      FileDialogOptions options;
      Reply reply;
    };
    // On the thread that owns the main context the dialog opens before this returns, otherwise
    // from a later turn of the loop. The last argument deletes the Request once the source is done
    // with.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          auto* r = static_cast<Request*>(p);
          open_dialog(r->save, r->options, r->reply);
          // One run is enough: asking to continue would open the same dialog again.
          return G_SOURCE_REMOVE;
        },
        new Request{kind == "save", read_file_dialog_options(options), reply},
        [](gpointer p) { delete static_cast<Request*>(p); });
  }

  // Answers at once with a rejection whatever the kind and options, so the page's promise settles
  // instead of waiting for a box that does not open.
  void message_dialog(std::string_view, const bj::value&, const Reply& reply) override {
    reply.reject("Message boxes are not available to the page");
  }

 private:
  // Must run on the main thread. It returns as soon as the dialog is shown; the reply is given
  // later by on_response(), which also releases the dialog.
  static void open_dialog(bool save, const FileDialogOptions& o, const Reply& reply) {
    // Saving wins over the directory option, which matters for open dialogs alone.
    GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                : GTK_FILE_CHOOSER_ACTION_OPEN;
    std::string title = utf8::repair(o.title);
    GtkFileChooserNative* d =
        gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), active_window(), action, nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
    gtk_file_chooser_set_select_multiple(fc, !save && o.multiple);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    for (const auto& f : o.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, utf8::repair(f.name).c_str());
      for (const auto& p : f.patterns) gtk_file_filter_add_pattern(filter, p.c_str());
      gtk_file_chooser_add_filter(fc, filter);  // takes the floating reference
    }
    if (!o.default_path.empty()) {
      std::filesystem::path p(expand_home(o.default_path, platform::user_home_dir()));
      std::error_code ec;
      // An existing folder is opened as it is. For "/tmp/orvu-probe.csv", which is no folder, the
      // dialog opens in /tmp, and a save dialog also suggests the name orvu-probe.csv. A path that
      // cannot be examined counts as no folder, because the error goes to `ec` instead of being
      // thrown.
      if (std::filesystem::is_directory(p, ec)) {
        gtk_file_chooser_set_current_folder(fc, p.c_str());
      } else {
        if (p.has_parent_path()) gtk_file_chooser_set_current_folder(fc, p.parent_path().c_str());
        if (save && p.has_filename()) gtk_file_chooser_set_current_name(fc, p.filename().c_str());
      }
    }
    // Owned by the signal connection, whose destroy function deletes it. `multiple` repeats the
    // condition given to the chooser above, so the page gets an array whenever several files could
    // be chosen, even if the user picked one.
    auto* pending = new Pending{reply, !save && o.multiple};
    g_signal_connect_data(d, "response", G_CALLBACK(&NativeDialogs::on_response), pending,
                          [](gpointer p, GClosure*) { delete static_cast<Pending*>(p); }, GConnectFlags(0));
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
  }

  struct Pending {
    Reply reply;
    bool multiple;
  };

  // The dialog's parent: of the visible top-level windows that belong to no other window, the last
  // in GTK's list. With the main window hidden this may be null, and the dialog then opens without
  // a parent. The list is ours to free, its windows are not.
  static GtkWindow* active_window() {
    GList* tops = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* l = tops; l; l = l->next)
      if (gtk_widget_get_visible(GTK_WIDGET(l->data)) && gtk_window_get_transient_for(GTK_WINDOW(l->data)) == nullptr)
        found = GTK_WINDOW(l->data);
    g_list_free(tops);
    return found;
  }

  // Gives one answer on each path: null when the dialog was not accepted, an array of paths for a
  // multiple choice, else one path.
  static void on_response(GtkNativeDialog* d, gint response, gpointer p) {
    auto* pending = static_cast<Pending*>(p);
    if (response != GTK_RESPONSE_ACCEPT) {
      pending->reply.resolve(nullptr);
    } else if (pending->multiple) {
      bj::array paths;
      GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
      for (GSList* l = files; l; l = l->next) {
        // File names are plain bytes on Linux, while the answer becomes JSON and has to be UTF-8.
        paths.emplace_back(utf8::repair(static_cast<const char*>(l->data)));
        // The chooser hands over the strings as well as the list, so both are freed.
        g_free(l->data);
      }
      g_slist_free(files);
      pending->reply.resolve(std::move(paths));
    } else {
      char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
      // The chooser returns null when the choice has no local path; the page then sees the same
      // null as for a cancelled dialog.
      if (f) {
        pending->reply.resolve(bj::string(utf8::repair(f)));
        g_free(f);
      } else {
        pending->reply.resolve(nullptr);
      }
    }
    // Disconnects the handler (freeing `pending`) and drops the dialog.
    g_object_unref(d);
  }
};

// ---- the window ----

class WindowBackend final : public Backend, public std::enable_shared_from_this<WindowBackend> {
 public:
  WindowBackend(Shell& shell, WindowOptions options) : shell_(shell), options_(std::move(options)) {
    program_file();  // resolved now, before an update can replace the file
  }

  std::string_view kind() const noexcept override { return "window"; }

  // Records the code and queues the end of the loop; run() returns the code afterwards. The loop
  // must exist, so build() comes first. A later call before the loop ends replaces the code.
  void exit(int code) override {
    exit_code_ = code;
    // After the loop's current turn, so the exit call's answer goes first.
    g_idle_add(
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
  }

  // Returns only on failure, since a successful exec replaces this process with the new one.
  Result<void> restart() override {
    std::vector<std::string> args = options_.argv;
    // The new program needs an argv[0] even when no arguments were recorded.
    if (args.empty()) args.emplace_back("orvu-k8s");
    // Text still in the stdio buffers would be lost with the old process image.
    std::fflush(stdout);
    std::fflush(stderr);
    // The web view's processes watch their sockets to this process and end
    // when they close; nothing but the standard streams may survive.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    // Coming back at all means failure; the result is used as an errno value.
    int err = exec_program(std::move(args));
    return fail("process.restart", {{"error", std::strerror(err)}}, "execv failed");
  }

  // Callable from any thread: the work runs on the main thread, at once when
  // the caller is on it.
  void show_window() override {
    on_main([](GtkWidget* w) { gtk_widget_show(w); });
  }
  void hide_window() override {
    // Hiding leaves the web view and its page alive, so the page keeps its state and its bridge
    // until the window is shown again.
    on_main([](GtkWidget* w) { gtk_widget_hide(w); });
  }
  void unminimize_window() override {
    on_main([](GtkWidget* w) { gtk_window_deiconify(GTK_WINDOW(w)); });
  }
  void focus_window() override {
    // Presenting also shows a hidden window and restores a minimised one, so it needs no
    // show_window() before it.
    on_main([](GtkWidget* w) { gtk_window_present(GTK_WINDOW(w)); });
  }

  // Creates the loop, the web context, the script message handler, the view and the window in that
  // order, since each later part is given the earlier ones, and then starts the load. It may fail
  // halfway; teardown() accepts the fields that are still null. GTK must have been started before.
  Result<void> build() {
    loop_ = g_main_loop_new(nullptr, FALSE);
    // No port: this backend talks through the script message handler, so the policy needs no
    // WebSocket address.
    csp_ = protocol::content_security_policy(std::nullopt);

    auto data = web_data_dir(options_.identifier);
    auto cache = std::filesystem::path(g_get_user_cache_dir()) / options_.identifier / "webview";
    std::error_code ec;
    // The page's localStorage lies below this folder and so outlives a restart. A failure is
    // logged and the window is built all the same.
    std::filesystem::create_directories(data, ec);
    if (ec) LOG_WARN(kTarget, "web view data folder not created", {"path", data.string()}, {"error", ec.message()});
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(manager);
    // The context holds its own reference to the manager.
    g_object_unref(manager);
    // This model keeps caching to a minimum, which suits a page served from the program itself.
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // In the C locale the web view would report the language "C", which is no
    // language tag: the page's number formats would throw while it loads.
    {
      std::vector<std::string> names;
      for (const gchar* const* n = g_get_language_names(); n && *n; ++n) names.emplace_back(*n);
      std::vector<std::string> tags = web_view_languages(names);
      std::vector<const gchar*> list;
      for (const auto& t : tags) list.push_back(t.c_str());
      // WebKit expects a null-terminated array. `list` borrows the characters of `tags`, so `tags`
      // must not change before the call has returned.
      list.push_back(nullptr);
      webkit_web_context_set_preferred_languages(context_, list.data());
      LOG_DEBUG(kTarget, "web view languages", {"first", tags.front()});
    }

    std::string scheme(kAppScheme);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    // Secure makes the page count as a trustworthy origin, as an https page would; CORS-enabled
    // lets requests to the scheme take part in cross-origin checks. Both are set, and the scheme's
    // handler registered, before the first load below.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    webkit_web_context_register_uri_scheme(context_, scheme.c_str(), &WindowBackend::on_scheme_request, this, nullptr);
    g_signal_connect(context_, "initialize-notification-permissions",
                     G_CALLBACK(&WindowBackend::on_init_notification_permissions), this);

    content_ = webkit_user_content_manager_new();
    std::string signal = std::string("script-message-received::") + kHandlerName;
    // Connected before the name is registered, so no message can arrive without a receiver. The
    // part after "::" limits the signal to this handler's messages.
    g_signal_connect(content_, signal.c_str(), G_CALLBACK(&WindowBackend::on_script_message), this);
    if (!webkit_user_content_manager_register_script_message_handler(content_, kHandlerName))
      return fail("window.create", {}, "the script message handler could not be registered");

    // Context and content manager can be set only while the view is constructed, hence
    // g_object_new with properties.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                         content_, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    // In a probe run the page's console output goes to standard output, where a test can read it.
    if (options_.test_probe) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&WindowBackend::on_load_changed), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&WindowBackend::on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(&WindowBackend::on_create), this);
    g_signal_connect(view_, "permission-request", G_CALLBACK(&WindowBackend::on_permission_request), this);
    g_signal_connect(view_, "show-notification", G_CALLBACK(&WindowBackend::on_show_notification), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&WindowBackend::on_process_terminated), this);

    const WindowConfig& wc = options_.window;
    // A setting of the whole process: GTK dialogs turn dark together with the window.
    if (wc.dark) g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // Our own reference keeps window_ a valid object through gtk_widget_destroy() until teardown()
    // drops it.
    g_object_ref_sink(window_);
    gtk_window_set_title(GTK_WINDOW(window_), wc.title.c_str());
    gtk_window_set_role(GTK_WINDOW(window_), wc.label.c_str());
    // The icon is used when its buffer holds exactly four bytes a pixel: 32 by 32 needs 4096. Any
    // other size is skipped, as GdkPixbuf would read past a shorter buffer. The factors are
    // widened first so that the product is not computed in int.
    if (const auto& icon = options_.icon;
        icon && icon->width > 0 && icon->height > 0 &&
        icon->rgba.size() == static_cast<std::size_t>(icon->width) * static_cast<std::size_t>(icon->height) * 4) {
      // Copies the pixels, so the pixbuf does not depend on the options' buffer.
      GBytes* bytes = g_bytes_new(icon->rgba.data(), icon->rgba.size());
      GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon->width, icon->height,
                                                    icon->width * 4);
      gtk_window_set_icon(GTK_WINDOW(window_), pixbuf);
      g_object_unref(pixbuf);
      g_bytes_unref(bytes);
    }
    gtk_window_set_default_size(GTK_WINDOW(window_), wc.width, wc.height);
    gtk_window_set_resizable(GTK_WINDOW(window_), wc.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window_), wc.decorations);
    gtk_window_set_deletable(GTK_WINDOW(window_), wc.closable);
    gtk_window_set_accept_focus(GTK_WINDOW(window_), wc.focusable);
    gtk_window_set_focus_on_map(GTK_WINDOW(window_), wc.focused);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), wc.skip_taskbar);
    gtk_window_set_keep_above(GTK_WINDOW(window_), wc.always_on_top);
    gtk_window_set_keep_below(GTK_WINDOW(window_), wc.always_on_bottom);
    if (wc.center) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    if (wc.visible_on_all_workspaces) gtk_window_stick(GTK_WINDOW(window_));
    if (wc.maximized) gtk_window_maximize(GTK_WINDOW(window_));
    if (wc.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window_));
    // One positive minimum is enough to set the hint; a window without any keeps the size its
    // content asks for.
    if (wc.min_width > 0 || wc.min_height > 0) {
      GdkGeometry g{};
      g.min_width = wc.min_width;
      g.min_height = wc.min_height;
      gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &g, GDK_HINT_MIN_SIZE);
    }
    // The window takes over the view's floating reference. view_ is therefore borrowed and ends
    // with the window, which is why teardown() sets it to null without releasing it.
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(&WindowBackend::on_delete), this);
    // The view is made visible even when the window starts hidden, so showing the window later is
    // enough to show the page.
    gtk_widget_show(GTK_WIDGET(view_));
    if (wc.visible) gtk_window_present(GTK_WINDOW(window_));  // shown and focused
    LOG_INFO(kTarget, "window created", {"label", wc.label}, {"width", wc.width}, {"height", wc.height},
             {"data", data.string()});
    // Starts the load only; its progress reaches on_load_changed() once the loop runs, with the
    // signals above already connected.
    webkit_web_view_load_uri(view_, start_url().c_str());
    return {};
  }

  // The embedded page through the application's scheme; in a development
  // build the development server's address.
  std::string start_url() const {
    // A development address is returned whole. Otherwise "index.html" becomes the bare application
    // address and another name, say "help.html", is appended to it.
    const WindowConfig& wc = options_.window;
    if (!wc.dev_url.empty()) return wc.dev_url;
    return app_url() + (wc.url == "index.html" ? std::string() : wc.url);
  }

  // The application's own content: its scheme, and in a development build
  // the development server's origin.
  bool own_url(std::string_view url) const {
    if (is_app_url(url)) return true;
    const std::string& dev = options_.window.dev_url;
    if (dev.empty()) return false;
    // Skips the "://" and cuts at the next slash, leaving scheme, host and port. Without a further
    // slash the whole address is the origin.
    std::string_view origin = std::string_view(dev).substr(0, dev.find('/', dev.find("://") + 3));
    // The character after the origin must end the host and port; a plain prefix test would let an
    // origin on port 80 match an address on port 8080.
    return url.starts_with(origin) &&
           (url.size() == origin.size() || url[origin.size()] == '/' || url[origin.size()] == '?' || url[origin.size()] == '#');
  }

  // Blocks until exit() ends the loop. GLib delivers the two signals as ordinary loop events, so
  // on_signal() may log and call GTK, which a real signal handler may not.
  int run() {
    guint term = g_unix_signal_add(SIGTERM, &WindowBackend::on_signal, this);
    guint intr = g_unix_signal_add(SIGINT, &WindowBackend::on_signal, this);
    // Runs before the loop does. exit() called from here still works, because the quit waits as an
    // idle event; quitting a loop that has not started would be lost.
    if (options_.on_ready) options_.on_ready(*this);
    g_main_loop_run(loop_);
    g_source_remove(term);
    g_source_remove(intr);
    return exit_code_;
  }

  // The link closes first, then the handlers are disconnected before their objects are released,
  // because destroying those can emit signals that would still carry `this`. Each step checks for
  // null and clears its field, so a half-built backend and a second call are both accepted.
  void teardown() {
    if (page_) shell_.close_page(page_);
    page_.reset();
    // Has to precede the destruction of the window, which owns the view.
    if (view_) g_signal_handlers_disconnect_by_data(view_, this);
    if (content_) g_signal_handlers_disconnect_by_data(content_, this);
    if (context_) g_signal_handlers_disconnect_by_data(context_, this);
    if (window_) {
      g_signal_handlers_disconnect_by_data(window_, this);
      gtk_widget_destroy(window_);
      g_object_unref(window_);
      window_ = nullptr;
    }
    view_ = nullptr;
    if (content_) g_object_unref(content_);
    content_ = nullptr;
    if (context_) g_object_unref(context_);
    context_ = nullptr;
    if (loop_) g_main_loop_unref(loop_);
    loop_ = nullptr;
  }

 private:
  // `op` is a plain function pointer, so the lambdas passed in cannot capture anything that might
  // be gone later. The backend is held weakly: a call that arrives after teardown() finds no
  // window and does nothing. weak_from_this() needs the backend to be owned by a shared_ptr, as
  // run_window() does.
  void on_main(void (*op)(GtkWidget*)) {
    struct Call {
      std::weak_ptr<WindowBackend> self;
      void (*op)(GtkWidget*);
    };
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          auto* c = static_cast<Call*>(p);
          if (auto self = c->self.lock(); self && self->window_) c->op(self->window_);
          return G_SOURCE_REMOVE;
        },
        new Call{weak_from_this(), op}, [](gpointer p) { delete static_cast<Call*>(p); });
  }

  // ---- the page's frames ----

  // A new document of the application is committed: earlier links are gone
  // (whatever was still owed to them is dropped) and the new page gets its
  // own link and writer.
  void begin_page(const std::string& url) {
    if (page_) shell_.close_page(page_);
    page_ = shell_.open_page(url);
    // The one place where a writer starts for a link; from then on it restarts itself through
    // on_delivered(). A second start would put two batches under way at once.
    pump(page_);
  }

  // Until the next begin_page() there is no link: messages from the page are dropped and a batch
  // about to be sent is discarded.
  void end_page() {
    if (page_) shell_.close_page(page_);
    page_.reset();
  }

  // The writer: one batch at a time. The next batch is taken only once the
  // page has run the previous one, so a page that is slow to take frames
  // holds them in its queue (whose bound reaches the channel producers)
  // instead of in the web view's message pipe.
  void pump(std::shared_ptr<PageLink> page) {
    // The waiting handler holds the link but not the backend, so a page that stays quiet does not
    // keep a finished window alive.
    std::weak_ptr<WindowBackend> weak = weak_from_this();
    page->queue().async_pop(boost::asio::bind_executor(
        shell_.executor(), [weak, page](std::optional<Frame> frame) {
          auto self = weak.lock();
          // No frame means the queue gives nothing more; returning without another pump() ends the
          // writer of this link.
          if (!self || !frame) return;
          // This calls WebKit, so the shell's executor has to run its handlers on the main thread.
          self->deliver(page, std::move(*frame).text());
        }));
  }

  void deliver(const std::shared_ptr<PageLink>& page, std::string first) {
    // The link may have been replaced while the handler waited. Its frames are dropped then and
    // its writer ends, because the new link has a writer of its own.
    if (page != page_ || !view_) return;
    // Compact JSON never holds a raw line break (the serializer escapes
    // control characters inside strings and writes no whitespace), so the
    // batch travels as one string argument with the frames on lines of
    // their own.
    std::string batch = utf8::repair(first);
    std::size_t count = 1;
    // The size is tested before a frame is added, so the last one may carry the batch past
    // kMaxBatchBytes, and a single larger frame still goes out whole. Nothing is waited for: an
    // empty queue ends the batch.
    while (batch.size() < kMaxBatchBytes) {
      auto next = page->queue().try_pop();
      if (!next) break;
      batch += '\n';
      batch += utf8::repair(*next);
      ++count;
    }
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    // The key "batch" is the variable name that kDeliverScript reads, so the two must agree. The
    // variant takes over the copied buffer and frees it with GLib, hence g_strndup.
    g_variant_builder_add(&args, "{sv}", "batch", g_variant_new_take_string(g_strndup(batch.data(), batch.size())));
    // Handed to the asynchronous call as a raw pointer; on_delivered() takes it back and deletes
    // it.
    auto* ctx = new DeliverCall{weak_from_this(), page, count};
    webkit_web_view_call_async_javascript_function(view_, kDeliverScript.data(), kDeliverScript.size(),
                                                   g_variant_builder_end(&args), nullptr, nullptr, nullptr,
                                                   &WindowBackend::on_delivered, ctx);
  }

  // What on_delivered() needs to go on: the backend weakly, since it may be gone by then, the link
  // the batch belonged to, and the frame count for the log.
  struct DeliverCall {
    std::weak_ptr<WindowBackend> self;
    std::shared_ptr<PageLink> page;
    std::size_t count;
  };

  // Runs when the page's script has finished or failed.
  static void on_delivered(GObject* view, GAsyncResult* res, gpointer p) {
    std::unique_ptr<DeliverCall> call(static_cast<DeliverCall*>(p));
    GError* err = nullptr;
    JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &err);
    if (!v) {
      // The document went away with the frames; its link is closed by then.
      LOG_DEBUG(kTarget, "frames not delivered", {"frames", call->count}, {"error", gerror_text(err)});
      g_clear_error(&err);
    } else {
      g_object_unref(v);
    }
    auto self = call->self.lock();
    // Asks for the next batch, after a failure too, as long as the link is still the current one.
    // This step keeps the writer going; without it the page would get a single batch.
    if (self && call->page == self->page_) self->pump(call->page);
  }

  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer p) {
    auto* self = static_cast<WindowBackend*>(p);
    const char* uri = self->view_ ? webkit_web_view_get_uri(self->view_) : nullptr;
    // Only the application's own document may use the bridge: anything else
    // in the main frame (which navigation refusal should make impossible)
    // is ignored, and so are messages that arrive before its link exists.
    if (!uri || !self->own_url(uri) || !self->page_) {
      LOG_WARN(kTarget, "bridge message from a foreign page dropped", {"url", uri ? std::string(uri) : std::string()});
      return;
    }
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) {
      LOG_WARN(kTarget, "bridge message that is not text dropped");
      return;
    }
    // A new string owned by this function. `frame` only looks into it, so it is freed after
    // handle_frame() has returned.
    char* text = jsc_value_to_string(value);
    std::string_view frame(text ? text : "");
    // Checked before any parsing, so an oversized message costs no JSON tree. It gets no answer,
    // as its id has not been read.
    if (frame.size() > protocol::kMaxIncomingBytes) {
      LOG_WARN(kTarget, "bridge message over the limit dropped", {"bytes", frame.size()},
               {"limit", protocol::kMaxIncomingBytes});
    } else {
      // A copy of the pointer keeps the link alive for the whole call, even if handling the frame
      // leads to page_ being replaced.
      auto page = self->page_;
      self->shell_.handle_frame(page, frame);
    }
    g_free(text);
  }

  // ---- loading and navigation ----

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer p) {
    auto* self = static_cast<WindowBackend*>(p);
    const char* uri = webkit_web_view_get_uri(view);
    std::string url = uri ? uri : "";
    if (event == WEBKIT_LOAD_STARTED) {
      // The outgoing document may still run until the new one is committed:
      // its link closes now, and the new link opens only at the commit, so
      // no call of the old document is credited to the new one.
      self->end_page();
      self->shell_.page_load(url, PageLoad::Phase::Started);
    } else if (event == WEBKIT_LOAD_COMMITTED) {
      // A document from elsewhere gets no link and therefore no bridge.
      if (self->own_url(url)) self->begin_page(url);
    } else if (event == WEBKIT_LOAD_FINISHED) {
      self->shell_.page_load(url, PageLoad::Phase::Finished);
      // A reload, for instance after the web process ended, reports another finished load; the
      // flag keeps the probe to one run.
      if (self->options_.test_probe && !self->probed_ && self->own_url(url)) {
        self->probed_ = true;
        self->run_probe();
      }
    }
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer p) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;  // responses: WebKit's default
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string url = uri ? uri : "";
    auto verdict = classify_navigation(url, webkit_navigation_action_is_user_gesture(action));
    // classify_navigation() is given just the address and the gesture and does not know the
    // configured development server, so its origin is admitted here.
    if (static_cast<WindowBackend*>(p)->own_url(url) && !is_app_url(url)) verdict = NavigationVerdict::Allow;
    // A request for a new window is never let through, not even for the application's own address;
    // it falls to the refusal below.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && verdict == NavigationVerdict::Allow) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // The view stays where it is in both cases that follow: the address goes to the system browser
    // or is merely logged.
    webkit_policy_decision_ignore(decision);
    if (verdict == NavigationVerdict::OpenExternally) {
      open_externally(url);
    } else {
      LOG_WARN(kTarget, "navigation refused",
               {"kind", type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? "new window" : "navigation"},
               {"scheme", url.substr(0, url.find(':'))});
    }
    // TRUE tells WebKit that the decision has been made here, so its default does not run.
    return TRUE;
  }

  // Never a second window: a web or mail address the user asked for goes to
  // the system browser instead, anything else is dropped.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string url = uri ? uri : "";
    if (classify_navigation(url, webkit_navigation_action_is_user_gesture(action)) == NavigationVerdict::OpenExternally)
      open_externally(url);
    else
      LOG_WARN(kTarget, "navigation refused", {"kind", "new window"}, {"scheme", url.substr(0, url.find(':'))});
    // Null means that no view was created for the request.
    return nullptr;
  }

  static void open_externally(const std::string& url) {
    // Logs the scheme alone, so the address, which may hold private parts, stays out of the log.
    LOG_INFO(kTarget, "link opened in the system browser", {"scheme", url.substr(0, url.find(':'))});
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
      LOG_WARN(kTarget, "link not opened", {"error", gerror_text(err)});
      g_clear_error(&err);
    }
  }

  static void on_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer p) {
    auto* self = static_cast<WindowBackend*>(p);
    LOG_ERROR(kTarget, "the web view's process ended; reloading the page", {"reason", static_cast<int>(reason)});
    // The frames still queued belong to a document that no longer exists. Closing the link now
    // also lets go of producers waiting on it; the reload gets a new link when it is committed.
    self->end_page();
    // Loads the start address, not the one the page had last reached.
    webkit_web_view_load_uri(view, self->start_url().c_str());
  }

  // ---- the scheme ----

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer p) {
    auto* self = static_cast<WindowBackend*>(p);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    // Another host under the same scheme is refused before any file is looked up.
    if (!uri || !is_app_url(uri)) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "not the application's host");
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    const assets::EmbeddedFile* file = resolve_app_path(path ? path : "");
    // Stays empty when the path names no file and when decoding fails, so both end in the same
    // error below.
    std::optional<std::string> body;
    if (file) body = assets::decode_brotli(file->brotli, file->size);
    if (!body) {
      LOG_ERROR(kTarget, "embedded file missing or corrupt", {"path", path ? path : ""});
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "The interface is not embedded in this build");
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    // Read before the next line moves the text away.
    gsize size = body->size();
    // The decoded text moves to the heap and is owned by the GBytes, which deletes it when its
    // last reader is done. The file is thus served without a second copy.
    auto* owned = new std::string(std::move(*body));
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                               [](gpointer s) { delete static_cast<std::string*>(s); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    std::string type(assets::content_type(file->path));
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", self->csp_.c_str());
    soup_message_headers_append(headers, "Referrer-Policy", "no-referrer");
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    // Keeps a page from being served out of a cache after the program, and the page inside it, has
    // been replaced.
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  // ---- notifications ----

  static void on_init_notification_permissions(WebKitWebContext* context, gpointer) {
    // The application's own page may show notifications from the start.
    WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(app_url().c_str());
    // The list and the origin remain ours and are freed here; the null in the call is the empty
    // list of denied origins.
    GList* allowed = g_list_append(nullptr, origin);
    webkit_web_context_initialize_notification_permissions(context, allowed, nullptr);
    g_list_free(allowed);
    webkit_security_origin_unref(origin);
  }

  static gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
    const char* uri = webkit_web_view_get_uri(view);
    // Tested with is_app_url() and not own_url(), so a development server's page is refused here.
    // Other kinds of request, such as camera or location, are refused for all pages.
    if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request) && uri && is_app_url(uri)) {
      webkit_permission_request_allow(request);
      return TRUE;
    }
    LOG_INFO(kTarget, "permission refused", {"kind", G_OBJECT_TYPE_NAME(request)});
    webkit_permission_request_deny(request);
    return TRUE;
  }

  // Returning TRUE stops WebKit from showing the notification itself. The result is not needed,
  // because show() has already logged a failure.
  static gboolean on_show_notification(WebKitWebView*, WebKitNotification* n, gpointer) {
    const char* title = webkit_notification_get_title(n);
    const char* body = webkit_notification_get_body(n);
    (void)DesktopNotifications::show(title ? title : "", body ? body : "");
    return TRUE;
  }

  // ---- window events ----

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer p) {
    auto* self = static_cast<WindowBackend*>(p);
    const auto& handler = self->shell_.close_handler();
    // The shell's handler decides: true keeps the application running with its window hidden.
    // Without a handler the window closes for good.
    bool keep = handler && handler();
    LOG_INFO(kTarget, "main window close requested", {"kept", keep});
    if (keep) {
      self->hide_window();
      // TRUE stops GTK's default, which would destroy the window together with the page.
      return TRUE;
    }
    // The only window closes: the application ends with it.
    self->exit(0);
    // Also TRUE, because the window has to last until the queued quit ends the loop and teardown()
    // destroys it.
    return TRUE;
  }

  static gboolean on_signal(gpointer p) {
    auto* self = static_cast<WindowBackend*>(p);
    LOG_INFO(kTarget, "asked to exit by a signal");
    self->exit(0);
    // Keeps the source in place, since run() removes it by its id later and GLib complains about
    // an id that no longer exists.
    return G_SOURCE_CONTINUE;
  }

  // ---- the test probe ----

  void run_probe() {
    LOG_INFO(kTarget, "window probe started");
    // Returns at once; the script awaits its own steps and its JSON text is logged when it ends.
    // The callback is given no pointer to the backend, so it does not matter whether that still
    // exists.
    webkit_web_view_call_async_javascript_function(
        view_, kProbeScript.data(), kProbeScript.size(), nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* res, gpointer) {
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &err);
          std::string outcome;
          if (!v) {
            // Builds the failure as JSON as well, with the text escaped by the serialiser, so a
            // reader of the log can parse either outcome.
            outcome = "{\"error\":" + bj::serialize(bj::value(gerror_text(err))) + "}";
            g_clear_error(&err);
          } else {
            char* s = jsc_value_to_string(v);
            outcome = s ? s : "";
            g_free(s);
            g_object_unref(v);
          }
          LOG_INFO(kTarget, "window probe", {"result", outcome});
        },
        nullptr);
  }

  // Held by reference, so the shell must outlive the backend.
  Shell& shell_;
  WindowOptions options_;
  // Filled once by build() and sent with each embedded file that is served.
  std::string csp_;
  GMainLoop* loop_ = nullptr;
  // context_, content_ and window_ hold references that teardown() releases; view_ is borrowed
  // from the window.
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  // The link of the document now shown, null between the start of a load and its commit. Comparing
  // a batch's link with this one tells whether the batch is still wanted.
  std::shared_ptr<PageLink> page_;
  bool probed_ = false;
  // Stays 0 unless exit() sets another code.
  int exit_code_ = 0;
};

}  // namespace

// The checking form returns false when there is no display, where gtk_init would end the process.
// It has to succeed before a window or dialog is created.
bool start_gtk() {
  return gtk_init_check(nullptr, nullptr);
}

// For the identifier "demo" this is demo/webview below the user's data folder. build() uses the
// same function, so callers see the folder the web view really has.
std::filesystem::path web_data_dir(const std::string& identifier) {
  return std::filesystem::path(g_get_user_data_dir()) / identifier / "webview";
}

std::shared_ptr<DialogBackend> native_dialogs() { return std::make_shared<NativeDialogs>(); }

std::shared_ptr<NotificationBackend> desktop_notifications(const std::string& app_name) {
  return std::make_shared<DesktopNotifications>(app_name);
}

// Blocks until the window's loop ends and returns the code given to exit(), or 101 when the window
// could not be built. The shared_ptr is required, as the backend hands out weak pointers to
// itself.
int run_window(Shell& shell, WindowOptions options) {
  auto backend = std::make_shared<WindowBackend>(shell, std::move(options));
  if (auto r = backend->build(); !r) {
    LOG_ERROR(kTarget, "the window could not be created", {"error", r.error().describe()});
    backend->teardown();
    return 101;
  }
  // The shell receives a plain pointer, and not before build() has succeeded, so it never sees a
  // half-built window.
  shell.set_backend(backend.get());
  int code = backend->run();
  // Cleared before teardown(), so the shell cannot reach a backend whose loop and window are
  // already released.
  shell.set_backend(nullptr);
  backend->teardown();
  return code;
}

}  // namespace platform::shell
#endif
