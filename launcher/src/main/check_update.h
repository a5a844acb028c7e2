// The update check: what the store offers on the player's channel and what
// installing it would cost. A player who never chose a channel is moved
// from stable to beta when the store has no stable channel yet.
//
// Thread: runs in the pool for blocking work. It takes the running-job lock
// once for its first check and the settings locks only inside AppState's
// settings functions; no lock is held across the store requests.
#ifndef LAUNCHER_MAIN_CHECK_UPDATE_H_
#define LAUNCHER_MAIN_CHECK_UPDATE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/src/main/app_state.h"
#include "quarvelle/src/engine/check.h"
#include "quarvelle/src/engine/result.h"

namespace launcher {

struct UpdateSummary {
  std::string build_id;
  uint64_t seq = 0;
  std::string published_at;
  std::optional<std::string> notes;
  bool up_to_date = false;
  std::optional<std::string> installed_build;
  uint64_t total_bytes = 0;  // the whole offered build
  uint64_t download_bytes = 0;
  uint64_t download_chunks = 0;
  uint64_t stage_bytes = 0;
  uint64_t stage_files = 0;
  uint64_t reuse_bytes = 0;
  uint64_t need_bytes = 0;
  bool channel_fallback = false;  // this check moved the channel to beta
};

inline constexpr std::string_view kNoTrustedKeyText =
    "this launcher build trusts no publishing key yet (quarvelle/keys/trusted.json)";

// The summary of a successful channel check.
UpdateSummary update_summary(const quarvelle::CheckResult& check, bool channel_fallback);

// The JSON answer: every key, in order, null where none (compact).
std::string update_summary_json(const UpdateSummary& summary);

// The check with `settings`, a copy of the settings the caller took:
// refuses while a job runs ("busy: {}") and without a trusted key
// (kNoTrustedKeyText, before any store is opened); opens the store at
// store_url with `user_agent`; checks the channel; on the stable pointer
// missing (and the channel never chosen) checks beta and, when that
// succeeds, saves the channel "beta" unless the player picked a channel
// meanwhile (then the answer is for the channel picked: the beta summary
// without channelFallback, or the stable error). Any failure is its text.
quarvelle::Expected<UpdateSummary, std::string> check_update_blocking(AppState& state,
                                                                      std::string_view user_agent,
                                                                      const Settings& settings);

}  // namespace launcher

#endif  // LAUNCHER_MAIN_CHECK_UPDATE_H_
