#pragma once
// The release history built into the program, so that the notes of the
// running version can be shown after an update without a network.
#include <optional>
#include <string>
#include <string_view>

namespace k8s_app {

// The whole Markdown document (UTF-8, line feeds), newest version first.
std::string_view builtin_changelog();

// The section of `version` in a changelog: the lines after its "## <version>"
// heading up to the next "## " heading, trimmed; empty when there is no such
// section or it holds only white space. "0.5.0" does not match "## 0.5.0.1"
// or "## 0.5.01".
std::optional<std::string> changelog_section(std::string_view document, std::string_view version);

}  // namespace k8s_app
