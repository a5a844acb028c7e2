// Starting the new launcher in place of this process: the same process
// (same id, same environment) runs the new executable with the arguments
// this one was started with.
//
// The caller first lets go of what the new launcher must find free (the
// single-instance lock and socket); descriptors opened close-on-exec close
// by themselves.
//
// Thread: any thread; the signal mask is cleared first, so the new program
// does not inherit the calling thread's.
#ifndef LAUNCHER_SELFUPDATE_RESTART_H_
#define LAUNCHER_SELFUPDATE_RESTART_H_

#include <filesystem>
#include <string>
#include <vector>

namespace launcher {

// Replaces this process with `executable`, given `args` after its own path.
// Returns only when that failed, with the system's reason.
std::string exec_launcher(const std::filesystem::path& executable,
                          const std::vector<std::string>& args);

}  // namespace launcher

#endif  // LAUNCHER_SELFUPDATE_RESTART_H_
