/*
 * Reads the game's own display settings from its ini file. read_game_user_settings loads a regular
 * file of bounded size, and parse_game_user_settings walks the text line by line, passing the key
 * and value pairs of the known sections to take_value. Failure shows in the read flag rather than
 * as an error: a file that cannot be opened, is too large or is not valid UTF-8 gives a default
 * result. A single bad value falls back on its own and leaves the other fields in place.
 */
#include "launcher/src/display/game_user_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "quarvelle/src/format/utf8.h"

namespace launcher {
namespace {

// The game's settings section under its current and its former name.
constexpr std::string_view kSectionHeaders[] = {
    "[/Script/BrackenhueGame.BrackenhueGameUserSettings]",
    "[/Script/TindrelGame.TindrelGameUserSettings]",
};

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Decodes the well-formed sequence of `n` bytes at s[i].
char32_t decode_at(std::string_view s, size_t i, size_t n) {
  // Bytes go through unsigned char because a plain char may be signed, and bytes from 0x80 up
  // would then widen to negative values. Example: C2 A0 gives 0x02 shifted left by 6, plus 0x20,
  // which is 0xA0, the no-break space.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  switch (n) {
    case 1:
      return b(0);
    case 2:
      return (char32_t{b(0)} & 0x1f) << 6 | (b(1) & 0x3f);
    case 3:
      return (char32_t{b(0)} & 0x0f) << 12 | (char32_t{b(1)} & 0x3f) << 6 | (b(2) & 0x3f);
    default:
      return (char32_t{b(0)} & 0x07) << 18 | (char32_t{b(1)} & 0x3f) << 12 |
             (char32_t{b(2)} & 0x3f) << 6 | (b(3) & 0x3f);
  }
}

// Trims white space at both ends of valid UTF-8 text.
std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    const size_t n = quarvelle::utf8_sequence_length(s, 0);
    if (!is_white_space(decode_at(s, 0, n))) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte, so a character is tested and
    // removed whole: for E3 80 80, which is U+3000, start moves back by two.
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
    if (!is_white_space(decode_at(s, start, s.size() - start))) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A decimal number: an optional "+" (or "-" when `allow_minus`), then
// digits only. Nothing for any other text or a value outside [min, max].
std::optional<int64_t> parse_decimal(std::string_view s, bool allow_minus, int64_t min,
                                     int64_t max) {
  bool negative = false;
  // Without allow_minus a minus sign stays in the text, and the digit loop rejects it.
  if (!s.empty() && (s[0] == '+' || (allow_minus && s[0] == '-'))) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Any in-range value is below 2^32, so this stops long before overflow.
    if (value > max && -value < min) return std::nullopt;
  }
  if (negative) value = -value;
  // For the signed 32-bit range the loop lets 2147483648 through, since its negative is the
  // minimum; this check then rejects it when no minus came with it.
  if (value < min || value > max) return std::nullopt;
  return value;
}

std::optional<int32_t> parse_i32(std::string_view s) {
  auto v = parse_decimal(s, true, std::numeric_limits<int32_t>::min(),
                         std::numeric_limits<int32_t>::max());
  if (!v) return std::nullopt;
  return static_cast<int32_t>(*v);
}

uint32_t parse_u32_or_zero(std::string_view s) {
  // Unusable sizes such as -5 or 4294967296 become 0, the same as a written 0.
  auto v = parse_decimal(s, false, 0, std::numeric_limits<uint32_t>::max());
  return v ? static_cast<uint32_t>(*v) : 0;
}

void take_value(GameUserSettings& out, std::string_view key, std::string_view value) {
  // Keys are matched with case, unlike the section headers and the value of the flag. A repeated
  // key overwrites the earlier value.
  if (key == "DisplayID") {
    out.display_id = std::string(value);
  } else if (key == "DisplayIndex") {
    out.display_index = parse_i32(value).value_or(-1);
  } else if (key == "FullscreenMode") {
    out.fullscreen_mode = parse_i32(value);
  } else if (key == "ResolutionSizeX") {
    out.resolution_size_x = parse_u32_or_zero(value);
  } else if (key == "ResolutionSizeY") {
    out.resolution_size_y = parse_u32_or_zero(value);
  } else if (key == "bWindowModeChosen") {
    out.window_mode_chosen = equals_ignoring_ascii_case(value, "true");
  }
}

}  // namespace

std::filesystem::path game_user_settings_path(const std::filesystem::path& game_saved_dir) {
  return game_saved_dir / "Config" / "Mac" / "GameUserSettings.ini";
}

GameUserSettings parse_game_user_settings(std::string_view text) {
  GameUserSettings out;
  // trim relies on well-formed sequences, so the whole text must be valid before the first line is
  // cut.
  if (!quarvelle::is_valid_utf8(text)) return out;
  // Set before the lines are read, so valid text without a known section still counts as read.
  out.read = true;
  bool in_section = false;
  while (true) {
    const size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    line = trim(line);
    if (!line.empty() && line[0] == '[') {
      // A line that starts with a bracket ends the current section, and a match with a known
      // header opens one again. Both known sections write into the same result, so the later line
      // wins.
      in_section = false;
      for (std::string_view header : kSectionHeaders) {
        if (equals_ignoring_ascii_case(line, header)) in_section = true;
      }
    } else if (const size_t eq = line.find('='); eq != std::string_view::npos && in_section) {
      // Split at the first equals sign, so a value may contain more of them.
      take_value(out, trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
    }
    // The last line may lack a line feed, so the end is tested after the line has been used.
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return out;
}

GameUserSettings read_game_user_settings(const std::filesystem::path& game_saved_dir) {
  const std::filesystem::path path = game_user_settings_path(game_saved_dir);
  // Non-blocking open: a FIFO put in the file's place must not hang the
  // command; only a regular file is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return {};
  struct FdCloser {
    // Closes the descriptor on every return below.
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size > static_cast<off_t>(kMaxGameUserSettingsBytes)) {
    return {};
  }
  // Read up to one byte past the cap, so a file that grew since fstat is
  // still refused.
  std::string bytes(kMaxGameUserSettingsBytes + 1, '\0');
  size_t got = 0;
  // A read may return fewer bytes than asked for, so the loop goes on until the end of the file or
  // a full buffer; an interrupted call is repeated.
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxGameUserSettingsBytes) return {};
  bytes.resize(got);
  return parse_game_user_settings(bytes);
}

}  // namespace launcher
