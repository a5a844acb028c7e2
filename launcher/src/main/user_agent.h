// The build store client's HTTP user agent, the same for every store the
// launcher opens (jobs and the update check).
//
// Thread: pure.
#ifndef LAUNCHER_MAIN_USER_AGENT_H_
#define LAUNCHER_MAIN_USER_AGENT_H_

#include <string>
#include <string_view>

namespace launcher {

// "brackenhue-launcher/{launcher_version} (mac-arm64)".
std::string user_agent(std::string_view launcher_version);

}  // namespace launcher

#endif  // LAUNCHER_MAIN_USER_AGENT_H_
