#pragma once
// The application's default window icon: 32 x 32 pixels of raw RGBA, drawn
// here rather than read from a file, so the record carries it without a
// resource on disk: a blue rounded square holding a white ring with a small
// green dot on it (a watch that is live).
#include "platform/shell/window_logic.hpp"

namespace k8s_app {

inline constexpr int kAppIconSize = 32;

platform::shell::WindowIcon default_window_icon();

}  // namespace k8s_app
