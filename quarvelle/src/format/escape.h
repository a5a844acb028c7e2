// The one string escaper, shared by the JSON writer, the engine's error
// texts, the engine driver's messages and the launcher's configuration.
//
// A JSON string is written in double quotes with the usual escapes:
// quotation mark, backslash, \b \f \n \r \t, other control characters below
// 0x20 as \u00XX; everything else as UTF-8 bytes. A byte that starts no
// valid UTF-8 sequence is written as U+FFFD, so the output is always valid
// UTF-8 and always reads back as JSON.
//
// A message that echoes a value from outside (a store's answer, a record or
// journal on the drive, a path) shows it through shown_value, shown_escaped
// or shown_quoted: at most kShownBytes bytes of it, then kCutMark when it was
// longer, with DEL and the C1 controls (U+0080..U+009F) escaped as \u00XX
// like the controls below 0x20, so that no value can make a message huge or
// drive a terminal. The invisible characters are escaped as \uXXXX too
// (above U+FFFF as the UTF-16 pair of escapes): the Unicode sets
// Default_Ignorable_Code_Point and Bidi_Control (a U+202E in a path would
// make the rest of the line read backwards, a U+00AD or U+2060 hides in
// it), and the line and paragraph separators U+2028 and U+2029. A
// backslash in the value is always escaped, so an escape in a message is
// always ours.
//
// Thread: pure functions.
#ifndef QUARVELLE_FORMAT_ESCAPE_H_
#define QUARVELLE_FORMAT_ESCAPE_H_

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace quarvelle {

// The most bytes of an outside value a message shows; a longer value is cut
// at a character boundary at or below this.
inline constexpr size_t kShownBytes = 64;
// The most bytes of a path a message shows: a whole path of any usual
// depth, and still one bounded line.
inline constexpr size_t kShownPathBytes = 512;
// The most bytes of a library's own message that may name an outside value
// (libcurl's text, with the host a redirect led to): its usual texts whole,
// a hostile name still one bounded line.
inline constexpr size_t kShownMessageBytes = 160;
// What follows a value that was cut.
inline constexpr std::string_view kCutMark = "...";

// Appends `s` to `out` as a JSON string literal, escaped as above.
void append_json_quoted(std::string& out, std::string_view s);

// `s` as a JSON string literal, escaped as above.
std::string json_quote(std::string_view s);

// `s` with each control character (below 0x20, DEL and the C1 controls)
// escaped as \n, \u0000, \u007f, \u009b ..., and each invisible character
// above as \u202e ..., every other byte unchanged, no quotes added: a
// message that may hold such characters, made safe to print whole as one
// line.
std::string escape_control_characters(std::string_view s);

// An outside value as a message shows it, cut and marked as above, with its
// control and format characters escaped and invalid UTF-8 replaced by
// U+FFFD: shown_value escapes backslashes and leaves quotes as they are (a
// value shown on its own, such as a key id or a path); shown_escaped
// escapes quotes too (a name between backticks); shown_quoted also puts the value in double
// quotes, with the cut mark after the closing one: "abc"...
// shown_value shows at most `max_bytes` (kShownPathBytes for a path).
std::string shown_value(std::string_view s, size_t max_bytes = kShownBytes);
std::string shown_escaped(std::string_view s);
std::string shown_quoted(std::string_view s);

// A path as a message shows it: shown_value, at most kShownPathBytes.
std::string shown_path(const std::filesystem::path& path);

}  // namespace quarvelle

#endif  // QUARVELLE_FORMAT_ESCAPE_H_
