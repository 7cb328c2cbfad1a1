#pragma once
// Self-update: when to ask the update server, what to remember and what to
// tell the interface. The shell's updater (platform/shell/updater.hpp) does
// the network and install work; the slot PendingUpdate holds the offer the
// user has neither installed nor skipped, announced with "update-available".
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "k8s_app/command_table.hpp"
#include "k8s_app/settings.hpp"
#include "k8s_app/update_state.hpp"
#include "platform/shell/shell.hpp"
#include "platform/shell/updater.hpp"

namespace k8s_app {

inline constexpr std::string_view kUpdaterTarget = "k8s_app_lib::updater";
inline constexpr std::string_view kUpdateEvent = "update-available";
inline constexpr std::string_view kNothingToInstall = "Es gibt nichts zu installieren.";

// When the background task checks: first after `first`, then `period` after
// the end of each pass.
struct UpdateSchedule {
  // Long enough that the start (settings, contexts, first page) is not slowed
  // by the request.
  std::chrono::milliseconds first = std::chrono::seconds(30);
  // Releases are rare; four checks a day find one the same day.
  std::chrono::milliseconds period = std::chrono::seconds(21'600);
};

// The updater's configuration as the shell holds it (a managed state
// registered with the "updater" plugin), with the background task's schedule.
struct UpdaterSource {
  platform::shell::updater::Config config;
  UpdateSchedule schedule;
};
// Under --test-commands only: ORVU_TEST_UPDATE_SCHEDULE_MS="<first>,<period>"
// shortens the schedule so a test of the program need not wait 30 s.
UpdateSchedule with_test_schedule(UpdateSchedule s);

// {"version", "currentVersion", "notes"} in this order.
boost::json::value update_info_to_json(const UpdateInfo& u);

// One check. manual: the user asked (always logs, stores and announces);
// automatic: a skipped version empties the slot silently and an unchanged
// offer stays silent. Empty when nothing newer is offered; the updater's text
// on failure.
boost::asio::awaitable<std::expected<std::optional<UpdateInfo>, std::string>> update_check(
    platform::shell::Shell& app, bool manual);

// Runs for ever: each pass checks only while checkOnStart is on (read anew).
boost::asio::awaitable<void> update_on_start_task(platform::shell::Shell* app, UpdateSchedule schedule);
// Starts the task detached on the runtime, with the schedule of the shell's
// UpdaterSource (the default one without it).
void start_update_on_start_task(platform::shell::Shell& app);

// The commands.
boost::json::value update_status(std::shared_ptr<PendingUpdate> slot);
boost::asio::awaitable<platform::Result<boost::json::value>> check_update(platform::shell::Shell* app);
boost::asio::awaitable<platform::Result<void>> install_update(platform::shell::Shell* app);
platform::Result<void> dismiss_update(platform::shell::Shell* app, std::shared_ptr<PendingUpdate> slot,
                                      std::shared_ptr<SettingsState> settings);
std::optional<std::string> release_notes(std::optional<std::string> version, std::shared_ptr<PendingUpdate> slot);
std::optional<std::string> take_release_notes_hint(std::shared_ptr<SettingsState> settings);

void add_update_commands(CommandTable& table);

}  // namespace k8s_app
