// Starting the new launcher in place of this process: the same process
// (same id, same environment) runs the new executable with the arguments
// this one was started with.
//
// The caller first lets go of what the new launcher must find free (the
// single-instance lock and socket). The new launcher gets only the standard
// input, output and error: every other descriptor is closed on the exec,
// whoever opened it and however.
//
// Thread: any thread; the signal mask is cleared first, so the new program
// does not inherit the calling thread's.
#ifndef LAUNCHER_SELFUPDATE_RESTART_H_
#define LAUNCHER_SELFUPDATE_RESTART_H_

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace launcher {

// Replaces this process with `executable`, given `args` after its own path.
// Returns only when that failed, with the system's reason.
std::string exec_launcher(const std::filesystem::path& executable,
                          const std::vector<std::string>& args);

// A restart for a program with a window: from any thread, hands the main
// thread (through `run_on_main`) a task that calls `release` (the
// single-instance lock and socket) and then exec_launcher with `args`.
// The restart waits for that task; it answers why it failed, or that the
// window did not run it (within 30 seconds, or because it is closing).
// `run_on_main` and `release` must stay callable as long as the restart.
using Restart = std::function<std::string(const std::filesystem::path& executable)>;
Restart restart_through_main_thread(std::function<void(std::function<void()>)> run_on_main,
                                    std::function<void()> release, std::vector<std::string> args);

}  // namespace launcher

#endif  // LAUNCHER_SELFUPDATE_RESTART_H_
