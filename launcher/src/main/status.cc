/*
 * Gathers a snapshot of the launcher for the page and writes it as JSON. launcher_status copies
 * the settings, reads the install folder if no job runs, then collects the local figures under the
 * running-job lock. launcher_status_json works from the finished struct alone and does not touch
 * the state again. What could not be found stays an empty optional and comes out as null.
 */
#include "launcher/src/main/status.h"

#include <system_error>
#include <utility>

#include "launcher/src/main/repair_mark.h"
#include "quarvelle/src/engine/free_space.h"
#include "quarvelle/src/engine/http_transfer.h"
#include "quarvelle/src/engine/journal.h"
#include "quarvelle/src/format/json_writer.h"
#include "quarvelle/src/format/records.h"

namespace launcher {

namespace {

// Writes a value in either case, since the key before it needs one.
void optional_string(quarvelle::JsonWriter& w, const std::optional<std::string>& s) {
  if (s) {
    w.string_value(*s);
  } else {
    w.null_value();
  }
}

}  // namespace

StatusHooks StatusHooks::real() {
  StatusHooks hooks;
  hooks.executable_path = []() -> std::optional<std::filesystem::path> {
    std::error_code ec;
    // The error_code form reports a failed read through ec instead of throwing, and the caller
    // then gets none.
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return exe;
  };
  hooks.free_space = [](const std::filesystem::path& path) { return quarvelle::free_space(path); };
  return hooks;
}

LauncherStatus launcher_status(const AppState& state, const StatusHooks& hooks) {
  LauncherStatus status;
  // One copy serves the whole status, so folder, channel and store agree even if the settings
  // change meanwhile.
  Settings settings = state.current_settings();
  bool job_runs = state.running_job().has_value();
  if (!job_runs) {
    // The one read of the install: a whole build, nothing, or a text that
    // says why not (a commit of another program under way answers that
    // program is updating the folder: the page's next look finds it done).
    // It answers at once, as every command of this thread does.
    auto found =
        quarvelle::read_installed(settings.install_dir, quarvelle::FolderLockWait::at_once());
    // Three outcomes: an error gives its text, a build gives a summary, and no installed build
    // leaves both fields none.
    if (!found.ok()) {
      status.installed_error = found.error().text();
    } else if (found->has_value()) {
      const auto& [installed, manifest] = **found;
      InstalledSummary summary{installed.build_id, installed.channel, installed.installed_at, 0, 0};
      summary.files = manifest.files.size();
      // The total comes from the manifest's sizes, not from the disk: two files of 100 and 50
      // bytes give files 2 and bytes 150.
      for (const auto& file : manifest.files) summary.bytes += file.size;
      summary.repair_unfinished = repair_unfinished(settings.install_dir, installed);
      status.installed = std::move(summary);
    }
  }

  // The page shows the address: a user name and password in it stay with
  // the requests, as in every text about the store.
  const std::string store = store_url(settings);
  status.store = quarvelle::without_credentials(store);
  // Compares the full address, before credentials are taken out of it.
  status.store_is_default = store == default_store_url();
  status.install_dir = settings.install_dir;
  status.default_install_dir = lossy_utf8(default_install_dir().native());
  status.channel = settings.channel;

  state.with_running_job([&](const std::optional<JobKind>& job) {
    // A second look at the job: one may have started or ended since the first, so busy need not
    // match whether the folder was read.
    if (job) status.busy = std::string(job_name(*job));
    status.playing = state.playing()->load();
    status.launcher_version = state.launcher_version();
    // executable_path may be empty, which gives no notice; free_space below is called untested and
    // must be set.
    if (auto exe = hooks.executable_path ? hooks.executable_path() : std::nullopt) {
      status.launcher_notice = translocation_warning(*exe);
    }
    status.platform = std::string(quarvelle::kPlatform);
    auto free = hooks.free_space(settings.install_dir);
    // A failed measurement leaves free_bytes none, which the page can tell from a full disk's 0.
    if (free.ok()) status.free_bytes = *free;
    status.trusted_keys = state.trusted_keys().size();
    status.saved_dir = lossy_utf8(game_saved_dir().native());
  });
  return status;
}

std::string launcher_status_json(const LauncherStatus& s) {
  quarvelle::JsonWriter w(quarvelle::JsonStyle::kCompact);
  w.begin_object();
  w.key("installDir");
  w.string_value(s.install_dir);
  w.key("defaultInstallDir");
  w.string_value(s.default_install_dir);
  w.key("channel");
  w.string_value(s.channel);
  w.key("store");
  w.string_value(s.store);
  w.key("storeIsDefault");
  w.bool_value(s.store_is_default);
  w.key("installed");
  if (s.installed) {
    w.begin_object();
    w.key("buildId");
    w.string_value(s.installed->build_id);
    w.key("channel");
    w.string_value(s.installed->channel);
    w.key("installedAt");
    w.string_value(s.installed->installed_at);
    w.key("files");
    w.u64_value(s.installed->files);
    w.key("bytes");
    w.u64_value(s.installed->bytes);
    w.key("repairUnfinished");
    w.bool_value(s.installed->repair_unfinished);
    w.end_object();
  } else {
    w.null_value();
  }
  w.key("installedError");
  optional_string(w, s.installed_error);
  w.key("busy");
  optional_string(w, s.busy);
  w.key("playing");
  w.bool_value(s.playing);
  w.key("launcherVersion");
  w.string_value(s.launcher_version);
  w.key("launcherNotice");
  optional_string(w, s.launcher_notice);
  w.key("platform");
  w.string_value(s.platform);
  w.key("freeBytes");
  if (s.free_bytes) {
    w.u64_value(*s.free_bytes);
  } else {
    w.null_value();
  }
  w.key("trustedKeys");
  w.u64_value(s.trusted_keys);
  w.key("savedDir");
  w.string_value(s.saved_dir);
  w.end_object();
  return w.take();
}

}  // namespace launcher
