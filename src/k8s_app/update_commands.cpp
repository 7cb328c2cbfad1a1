/*
 * Looks for new versions, remembers the pending offer and lets the page install or dismiss it.
 * Scheduled passes and the manual command share one check, which fills or empties the
 * PendingUpdate slot and emits an event when the page should redraw. Dismissing writes the version
 * to the settings, where later scheduled checks find it and stay quiet. The slot and the settings
 * each have their own mutex, and the code here releases one before it takes the other. Installing
 * asks the server again and does not read the slot.
 */
#include "k8s_app/update_commands.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include "k8s_app/changelog.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/version.hpp"

namespace k8s_app {

namespace bj = boost::json;
namespace asio = boost::asio;
namespace upd = platform::shell::updater;
using platform::shell::Shell;

namespace {

constexpr std::string_view kModule = "k8s_app_lib::commands";

// Returns a copy, so callers can compare or serialize the offer without holding the mutex.
std::optional<UpdateInfo> copy_slot(PendingUpdate& slot) {
  std::lock_guard lock(slot.mutex);
  return slot.update;
}
// Empties the slot; true when it held an offer.
bool take_slot(PendingUpdate& slot) {
  std::lock_guard lock(slot.mutex);
  bool held = slot.update.has_value();
  slot.update.reset();
  return held;
}

// Emitting never fails the caller: a page that is gone simply misses it.
void announce(Shell& app, const bj::value& payload) {
  try {
    app.emit(kUpdateEvent, payload);
  } catch (const std::exception& e) {
    LOG_DEBUG(kUpdaterTarget, "update event not sent", {"error", std::string(e.what())});
  }
}

// Built anew for each check or installation from the registered source; a missing source is
// reported as an error text, like a failed build.
std::expected<upd::Updater, std::string> build_updater(Shell& app) {
  auto source = app.state<UpdaterSource>();
  if (!source) return std::unexpected(std::string("the updater plugin is not registered"));
  return upd::Updater::build(source->config);
}

}  // namespace

bj::value update_info_to_json(const UpdateInfo& u) {
  bj::object o;
  o["version"] = u.version;
  o["currentVersion"] = u.current_version;
  o["notes"] = u.notes ? bj::value(*u.notes) : bj::value(nullptr);
  return o;
}

// An error means the check could not be made, an empty optional that there is nothing to show, and
// a value is the offer. The shell is held by reference across the await, so it must outlive the
// coroutine.
asio::awaitable<std::expected<std::optional<UpdateInfo>, std::string>> update_check(Shell& app, bool manual) {
  using Out = std::expected<std::optional<UpdateInfo>, std::string>;
  auto updater = build_updater(app);
  if (!updater) {
    LOG_WARN(kUpdaterTarget, "updater unavailable", {"error", updater.error()});
    co_return Out(std::unexpected(updater.error()));
  }
  auto found = co_await updater->check();
  if (!found) {
    LOG_DEBUG(kUpdaterTarget, "update check failed", {"error", found.error()});
    co_return Out(std::unexpected(found.error()));
  }
  auto slot = app.state<PendingUpdate>();
  if (!*found) {
    // The event goes out only if an offer was really withdrawn, so repeated checks without a
    // result stay silent.
    if (slot && take_slot(*slot)) announce(app, nullptr);
    co_return Out(std::optional<UpdateInfo>{});
  }
  UpdateInfo info{(*found)->version, (*found)->current_version, (*found)->notes};
  // Without a slot the offer is returned directly: nothing is remembered or announced, and the
  // dismissed version is not considered.
  if (!slot) co_return Out(std::optional<UpdateInfo>{info});

  std::optional<std::string> last_seen;
  if (auto settings = app.state<SettingsState>()) last_seen = current_updater_settings(*settings).last_seen_version;

  if (!manual) {
    // With "1.4.0" dismissed, a scheduled check that finds "1.4.0" reports nothing, while "1.5.0"
    // passes on. A manual check skips this test and shows the dismissed version again.
    if (last_seen && *last_seen == info.version) {
      take_slot(*slot);
      co_return Out(std::optional<UpdateInfo>{});
    }
    // An offer equal to the remembered one was announced when it was stored, so a scheduled check
    // neither logs nor announces it again.
    if (copy_slot(*slot) == info) co_return Out(std::optional<UpdateInfo>{info});
  }
  LOG_INFO(kUpdaterTarget, "new version found", {"version", info.version});
  {
    // The lock ends with this block, before the event is emitted, so a listener that reads the
    // slot cannot block on it.
    std::lock_guard lock(slot->mutex);
    slot->update = info;
  }
  announce(app, update_info_to_json(info));
  co_return Out(std::optional<UpdateInfo>{info});
}

namespace {

// Waits once for schedule.first, then makes a pass and waits schedule.period, without end. The
// period counts from the end of a pass, so a slow check delays the next one and passes never
// overlap.
asio::awaitable<void> update_passes(Shell* app, UpdateSchedule schedule, std::weak_ptr<PendingUpdate> anchor,
                                    bool anchored) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(schedule.first);
  co_await timer.async_wait(asio::use_awaitable);
  while (true) {
    // Tested after each wait and before the raw shell pointer is used again.
    if (anchored && anchor.expired()) co_return;
    auto settings = app->state<SettingsState>();
    // The flag is read on every pass, so switching it takes effect without a restart. A failed
    // check is dropped here, and the next pass tries again.
    if (settings && current_updater_settings(*settings).check_on_start) (void)co_await update_check(*app, false);
    timer.expires_after(schedule.period);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

asio::awaitable<void> update_on_start_task(Shell* app, UpdateSchedule schedule) {
  // The shell's slot dies with the shell: a task that outlives its shell (a
  // test's, or one torn down before the runtime) ends at its next wake-up
  // instead of touching it. Taken now, while the caller holds the shell, not
  // when the coroutine first runs.
  std::weak_ptr<PendingUpdate> anchor = app->state<PendingUpdate>();
  // Tells a shell that had no slot from the start, whose anchor is always expired, from one whose
  // slot has since died. Only the latter ends the task.
  const bool anchored = !anchor.expired();
  return update_passes(app, schedule, std::move(anchor), anchored);
}

// The variable holds two millisecond counts: "0,250" means a first check at once and then one
// every 250 ms. Text such as "500" or "10,0" leaves the schedule untouched, because both numbers
// must parse and a zero period would make the passes run without a pause.
UpdateSchedule with_test_schedule(UpdateSchedule s) {
  const char* e = std::getenv("ORVU_TEST_UPDATE_SCHEDULE_MS");
  if (!e) return s;
  unsigned long first = 0, period = 0;
  if (std::sscanf(e, "%lu,%lu", &first, &period) == 2 && period > 0) {
    s.first = std::chrono::milliseconds(first);
    s.period = std::chrono::milliseconds(period);
  }
  return s;
}

void start_update_on_start_task(Shell& app) {
  UpdateSchedule schedule;
  if (auto source = app.state<UpdaterSource>()) schedule = source->schedule;
  platform::runtime::spawn_detached(update_on_start_task(&app, schedule), "update_on_start_task");
}

bj::value update_status(std::shared_ptr<PendingUpdate> slot) {
  auto u = copy_slot(*slot);
  return u ? update_info_to_json(*u) : bj::value(nullptr);
}

// Runs the check as a manual one, so a version dismissed earlier is still reported.
asio::awaitable<platform::Result<bj::value>> check_update(Shell* app) {
  auto r = co_await update_check(*app, true);
  if (!r) co_return std::unexpected(verbatim(std::move(r).error()));
  co_return *r ? update_info_to_json(**r) : bj::value(nullptr);
}

asio::awaitable<platform::Result<void>> install_update(Shell* app) {
  auto updater = build_updater(*app);
  if (!updater) co_return std::unexpected(verbatim(std::move(updater).error()));
  // What the server offers now is installed, whatever the slot remembers.
  auto found = co_await updater->check();
  if (!found) co_return std::unexpected(verbatim(std::move(found).error()));
  // Unlike in check_update, finding no offer is an error here, since the user asked for an
  // installation.
  if (!*found) co_return std::unexpected(verbatim(std::string(kNothingToInstall)));
  auto done = co_await updater->download_and_install(std::move(**found));
  if (!done) co_return std::unexpected(verbatim(std::move(done).error()));
  co_return platform::Result<void>{};
}

platform::Result<void> dismiss_update(Shell* app, std::shared_ptr<PendingUpdate> slot,
                                      std::shared_ptr<SettingsState> settings) {
  // With an empty slot there is no version to record, and the command only clears and announces.
  if (auto pending = copy_slot(*slot)) {
    SettingsResult<void> saved;
    {
      // Held over both the change and the write, so the file gets a consistent state of the
      // settings.
      std::lock_guard lock(settings->mutex);
      settings->settings.updater.last_seen_version = pending->version;
      saved = save_settings_file(settings->path, settings->settings);
    }
    // Returning here leaves the offer in the slot and sends no event, so the page keeps showing
    // it.
    if (!saved) return std::unexpected(verbatim(saved.error().text()));
  }
  take_slot(*slot);
  announce(*app, nullptr);
  return {};
}

std::optional<std::string> release_notes(std::optional<std::string> version, std::shared_ptr<PendingUpdate> slot) {
  // Without a version the running one is meant. Its notes come from the built-in changelog, those
  // of the pending offer from the slot, and any other version has none.
  std::string v = version ? std::move(*version) : std::string(platform::kVersion);
  if (v == platform::kVersion) return changelog_section(builtin_changelog(), v);
  if (auto pending = copy_slot(*slot); pending && pending->version == v) return pending->notes;
  return std::nullopt;
}

std::optional<std::string> take_release_notes_hint(std::shared_ptr<SettingsState> settings) {
  std::optional<std::string> before;
  {
    std::lock_guard lock(settings->mutex);
    before = settings->settings.updater.last_launched_version;
    // An unset value differs from every version, so a first launch goes on to record the running
    // one.
    if (before == platform::kVersion) return std::nullopt;
    settings->settings.updater.last_launched_version = std::string(platform::kVersion);
    // A failed save only means the hint comes again at the next launch.
    (void)save_settings_file(settings->path, settings->settings);
  }
  // A first launch gives no hint. After an update from "1.2.0" to "1.3.0" the answer is "1.3.0",
  // and a second call finds the versions equal and answers nothing.
  if (!before) return std::nullopt;
  return std::string(platform::kVersion);
}

void add_update_commands(CommandTable& table) {
  const std::string m(kModule);
  table.add(sync_command("update_status", m, &update_status, state<PendingUpdate>("state", "PendingUpdate")));
  table.add(async_command("check_update", m, &check_update, application()));
  table.add(async_command("install_update", m, &install_update, application()));
  table.add(sync_command("dismiss_update", m, &dismiss_update, application(),
                         state<PendingUpdate>("state", "PendingUpdate"), state<SettingsState>("settings", "SettingsState")));
  table.add(sync_command("release_notes", m, &release_notes, opt_text("version"),
                         state<PendingUpdate>("state", "PendingUpdate")));
  table.add(sync_command("take_release_notes_hint", m, &take_release_notes_hint,
                         state<SettingsState>("settings", "SettingsState")));
}

}  // namespace k8s_app
