#include "launcher/src/main/settings.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "launcher/src/config/release_settings.h"
#include "quarvelle/src/engine/fs_ops.h"
#include "quarvelle/src/format/utf8.h"

namespace launcher {

namespace fs = std::filesystem;
using quarvelle::Expected;
using quarvelle::JsonResult;
using quarvelle::UniqueFd;

namespace {

// The whole file when it is a regular file of at most `max` bytes. Opened
// without blocking, so that a pipe put in its place cannot hang the start.
std::optional<std::string> read_bounded(const fs::path& path, uint64_t max) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::nullopt;
  UniqueFd fd(raw);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<uint64_t>(st.st_size) > max) return std::nullopt;
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    // The file may grow while it is read: the cap holds whatever fstat said.
    if (out.size() + static_cast<size_t>(n) > max) return std::nullopt;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The account's home folder from the user database, or none.
std::optional<std::string> account_home() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  size_t size = hint > 0 ? static_cast<size_t>(hint) : 16384;
  for (;;) {
    std::vector<char> buf(size);
    struct passwd pw;
    struct passwd* found = nullptr;
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && size < (1u << 20)) {
      size *= 2;
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
      return std::nullopt;
    }
    return std::string(found->pw_dir);
  }
}

fs::path data_dir_or_empty() { return user_data_dir().value_or(fs::path()); }

// The settings of the file at `path`, when it can be read whole within the
// bound and holds a settings record.
std::optional<Settings> read_settings_file(const fs::path& path) {
  std::optional<std::string> bytes = read_bounded(path, kMaxSettingsFileBytes);
  if (!bytes) return std::nullopt;
  JsonResult<Settings> parsed = quarvelle::read_record<Settings>(*bytes);
  if (!parsed.ok()) return std::nullopt;
  return std::move(parsed).value();
}

// A regular file (links followed) that load_settings would turn down.
bool is_unaccepted_settings_file(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return !read_settings_file(path);
}

}  // namespace

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = quarvelle::utf8_sequence_length(s, i);
    if (n > 0) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    // One U+FFFD for the longest start of a valid sequence (a sequence cut
    // short or broken off), else for the single byte.
    const auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = at(i);
    size_t need = 0;
    unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
    if (lead >= 0xc2 && lead <= 0xdf) {
      need = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      need = 3;
      if (lead == 0xe0) lo = 0xa0;
      if (lead == 0xed) hi = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      need = 4;
      if (lead == 0xf0) lo = 0x90;
      if (lead == 0xf4) hi = 0x8f;
    }
    size_t bad = 1;
    while (bad < need && i + bad < s.size()) {
      const unsigned char c = at(i + bad);
      const bool fits = bad == 1 ? (c >= lo && c <= hi) : (c & 0xc0) == 0x80;
      if (!fits) break;
      ++bad;
    }
    out += "\xef\xbf\xbd";
    i += bad;
  }
  return out;
}

Settings default_settings() {
  Settings s;
  s.install_dir = lossy_utf8(default_install_dir().native());
  s.channel = "stable";
  return s;
}

JsonResult<Settings> parse_settings(std::string_view json) {
  return quarvelle::read_record<Settings>(json);
}

std::string settings_json(const Settings& settings) {
  return quarvelle::write_record(settings, quarvelle::JsonStyle::kPretty);
}

Settings load_settings(const fs::path& path) {
  std::optional<Settings> read = read_settings_file(path);
  return read ? std::move(*read) : default_settings();
}

Expected<void, std::string> write_settings_file(const fs::path& path, const Settings& settings) {
  auto fail = [](const quarvelle::UpdateError& e) { return quarvelle::unexpected(e.text()); };
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (path.has_parent_path()) {
    quarvelle::Status made = quarvelle::make_dirs(folder);
    if (!made.ok()) return fail(made.error());
  }
  // The player's settings that could not be read are kept for them (and
  // for whoever helps them), not overwritten by the defaults.
  if (is_unaccepted_settings_file(path)) {
    quarvelle::Status kept = quarvelle::rename_path(path, folder / kBadSettingsFileName);
    if (!kept.ok()) return fail(kept.error());
  }
  fs::path tmp = path;
  tmp.replace_extension("json.tmp");
  const std::string text = settings_json(settings);
  {
    auto fd = quarvelle::open_for_write(tmp, quarvelle::OpenMode::kTruncate);
    if (!fd.ok()) return fail(fd.error());
    quarvelle::Status written = quarvelle::write_all(*fd, text);
    if (!written.ok()) return fail(written.error());
    quarvelle::Status flushed = quarvelle::full_flush(*fd);
    if (!flushed.ok()) return fail(flushed.error());
    quarvelle::Status closed = fd->close();
    if (!closed.ok()) return fail(closed.error());
  }
  quarvelle::Status renamed = quarvelle::rename_path(tmp, path);
  if (!renamed.ok()) return fail(renamed.error());
  // The rename itself is on the drive only once the folder is.
  auto dir = quarvelle::open_for_read(folder);
  if (!dir.ok()) return fail(dir.error());
  quarvelle::Status synced = quarvelle::full_flush(*dir);
  if (!synced.ok()) return fail(synced.error());
  return {};
}

std::optional<fs::path> home_dir() {
  const char* env = std::getenv("HOME");
  if (env != nullptr && env[0] != '\0') return fs::path(env);
  std::optional<std::string> account = account_home();
  if (account) return fs::path(*account);
  return std::nullopt;
}

std::optional<fs::path> user_data_dir() {
  std::optional<fs::path> home = home_dir();
  if (!home) return std::nullopt;
  return *home / "Library" / "Application Support";
}

Expected<fs::path, std::string> config_dir(std::string_view identifier) {
  if (identifier.empty() || identifier == "." || identifier == ".." ||
      identifier.find('/') != std::string_view::npos ||
      identifier.find('\0') != std::string_view::npos) {
    return quarvelle::unexpected("bad application identifier: " + std::string(identifier));
  }
  std::optional<fs::path> data = user_data_dir();
  if (!data) {
    return quarvelle::unexpected(
        std::string("the configuration folder cannot be named: no home folder is known"));
  }
  return *data / std::string(identifier);
}

fs::path default_install_dir() { return data_dir_or_empty() / "brackenhue" / "Game"; }

fs::path game_saved_dir() { return data_dir_or_empty() / "Epic" / "brackenhue" / "Saved"; }

std::string_view default_store_url() { return kDefaultStoreUrl; }

std::string store_url(const Settings& settings) {
  const char* env = std::getenv("BRACKENHUE_STORE");
  if (env != nullptr && quarvelle::is_valid_utf8(env)) return env;
  if (settings.store) return *settings.store;
  return std::string(default_store_url());
}

std::optional<std::string> translocation_warning(const fs::path& executable) {
  const std::string text = lossy_utf8(executable.native());
  if (text.find("/AppTranslocation/") != std::string::npos || text.rfind("/Volumes/", 0) == 0) {
    return std::string(
        "Move brackenhue Launcher to the Applications folder and open it from there: macOS runs "
        "it from a read-only copy here, so it cannot update itself.");
  }
  return std::nullopt;
}

}  // namespace launcher
