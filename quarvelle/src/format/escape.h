// The one JSON string escaper, shared by the JSON writer, the engine's error
// texts, the engine driver's messages and the launcher's configuration.
//
// A string is written in double quotes with the usual escapes: quotation
// mark, backslash, \b \f \n \r \t, other control characters below 0x20 as
// \u00XX; everything else as UTF-8 bytes. A byte that starts no valid UTF-8
// sequence is written as U+FFFD, so the output is always valid UTF-8 and
// always reads back as JSON.
//
// Thread: pure functions.
#ifndef QUARVELLE_FORMAT_ESCAPE_H_
#define QUARVELLE_FORMAT_ESCAPE_H_

#include <string>
#include <string_view>

namespace quarvelle {

// Appends `s` to `out` as a JSON string literal, escaped as above.
void append_json_quoted(std::string& out, std::string_view s);

// `s` as a JSON string literal, escaped as above.
std::string json_quote(std::string_view s);

// `s` with each control character below 0x20 escaped as above (\n,
// \u0000, ...) and every other byte unchanged, no quotes added: a message
// that may hold such characters, made safe to print whole as one line.
std::string escape_control_characters(std::string_view s);

}  // namespace quarvelle

#endif  // QUARVELLE_FORMAT_ESCAPE_H_
