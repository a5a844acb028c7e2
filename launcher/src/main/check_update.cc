#include "launcher/src/main/check_update.h"

#include <memory>
#include <utility>

#include "launcher/src/main/commands.h"
#include "quarvelle/src/engine/store.h"
#include "quarvelle/src/format/json_writer.h"

namespace launcher {

namespace {

using quarvelle::unexpected;

bool moves_to_beta(const quarvelle::UpdateError& error, const Settings& settings) {
  return error.kind() == quarvelle::ErrorKind::kNotFound && settings.channel == "stable" &&
         !settings.channel_chosen && error.key() == quarvelle::default_channel_pointer_key();
}

}  // namespace

UpdateSummary update_summary(const quarvelle::CheckResult& check, bool channel_fallback) {
  UpdateSummary s;
  s.build_id = check.pointer.build_id;
  s.seq = check.pointer.seq;
  s.published_at = check.pointer.published_at;
  s.notes = check.pointer.notes;
  s.up_to_date = check.up_to_date;
  if (check.installed) s.installed_build = check.installed->build_id;
  for (const auto& file : check.manifest.files) s.total_bytes += file.size;
  s.download_bytes = check.plan.download_bytes;
  s.download_chunks = check.plan.download.size();
  s.stage_bytes = check.plan.stage_bytes;
  s.stage_files = check.plan.stage.size();
  s.reuse_bytes = check.plan.reuse_bytes;
  s.need_bytes = check.plan.need_bytes;
  s.channel_fallback = channel_fallback;
  return s;
}

std::string update_summary_json(const UpdateSummary& s) {
  quarvelle::JsonWriter w(quarvelle::JsonStyle::kCompact);
  auto optional_string = [&](const std::optional<std::string>& v) {
    if (v) {
      w.string_value(*v);
    } else {
      w.null_value();
    }
  };
  w.begin_object();
  w.key("buildId");
  w.string_value(s.build_id);
  w.key("seq");
  w.u64_value(s.seq);
  w.key("publishedAt");
  w.string_value(s.published_at);
  w.key("notes");
  optional_string(s.notes);
  w.key("upToDate");
  w.bool_value(s.up_to_date);
  w.key("installedBuild");
  optional_string(s.installed_build);
  w.key("totalBytes");
  w.u64_value(s.total_bytes);
  w.key("downloadBytes");
  w.u64_value(s.download_bytes);
  w.key("downloadChunks");
  w.u64_value(s.download_chunks);
  w.key("stageBytes");
  w.u64_value(s.stage_bytes);
  w.key("stageFiles");
  w.u64_value(s.stage_files);
  w.key("reuseBytes");
  w.u64_value(s.reuse_bytes);
  w.key("needBytes");
  w.u64_value(s.need_bytes);
  w.key("channelFallback");
  w.bool_value(s.channel_fallback);
  w.end_object();
  return w.take();
}

quarvelle::Expected<UpdateSummary, std::string> check_update_blocking(AppState& state,
                                                                      std::string_view user_agent,
                                                                      const Settings& settings) {
  if (std::optional<JobKind> running = state.running_job()) return unexpected(busy_text(*running));
  if (state.trusted_keys().empty()) return unexpected(std::string(kNoTrustedKeyText));

  auto store = quarvelle::open_store(store_url(settings), user_agent);
  if (!store.ok()) return unexpected(store.error().text());

  const std::filesystem::path root(settings.install_dir);
  auto check = quarvelle::check_channel(**store, state.trusted_keys(), settings.channel,
                                        state.launcher_version(), root);
  if (check.ok()) return update_summary(*check, false);
  if (!moves_to_beta(check.error(), settings)) return unexpected(check.error().text());

  auto beta = quarvelle::check_channel(**store, state.trusted_keys(), "beta",
                                       state.launcher_version(), root);
  if (!beta.ok()) return unexpected(beta.error().text());
  // Only the channel changes; channelChosen stays false, so the move is not
  // mistaken for the player's choice. A channel the player picked while
  // the check ran is kept.
  auto moved = state.update_settings([](Settings& s) {
    if (s.channel != "stable" || s.channel_chosen) return false;
    s.channel = "beta";
    return true;
  });
  if (!moved.ok()) return unexpected(std::move(moved).error());
  if (*moved) return update_summary(*beta, true);
  // Answer for the channel the settings now name.
  if (state.current_settings().channel == "beta") return update_summary(*beta, false);
  return unexpected(check.error().text());
}

}  // namespace launcher
