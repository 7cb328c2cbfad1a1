#pragma once
// Commands that serve the application itself rather than a cluster.
#include <string>

#include "k8s_app/command_table.hpp"
#include "platform/error.hpp"

namespace k8s_app {

// Creates or truncates the file at `path` exactly as given (no parent folders,
// no temporary file) and writes the UTF-8 bytes of `contents`. Failure:
// "ipc.fileNotWritten" with {path} as received and {error}, the system's text
// followed by " (os error N)".
platform::Result<void> write_text_file(std::string path, std::string contents);
// The interface's own errors and its start, into the log under "frontend".
void report_frontend_error(std::string message);
void report_frontend_boot(std::string info);
std::string app_version();

// Adds this module's rows: write_text_file, report_frontend_error,
// report_frontend_boot, app_version.
void add_app_commands(CommandTable& table);

}  // namespace k8s_app
