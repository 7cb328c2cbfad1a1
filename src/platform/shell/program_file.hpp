#pragma once
// Restarting into the program file rather than the running image. An
// installed update replaces the program file while the process runs; the
// running image stays the old one, and /proc/self/exe keeps naming that
// old, unlinked file. A restart after an update must run the new file.
#include <filesystem>
#include <string>
#include <vector>

namespace platform::shell {

// The program file this process was started from, resolved at the first call
// (the backends call it when they start, before any update can replace it).
// Empty when it cannot be found.
const std::filesystem::path& program_file();

// Replaces the process image with program_file() and `args`; when that file
// cannot be run (removed, not executable), with the running image. Returns
// the errno of the last attempt, only when neither could run.
int exec_program(std::vector<std::string> args);

}  // namespace platform::shell
