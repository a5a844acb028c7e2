/*
 * Gives the launcher named functions for reading and writing a display pick, each handing over to
 * the generic record code. The JSON shape itself is set by the specialisations in the header, so
 * format changes belong there.
 */
#include "launcher/src/display/choice.h"

namespace launcher {

using quarvelle::JsonResult;
using quarvelle::JsonValue;

std::string_view window_mode_name(WindowMode mode) {
  // Searches the JSON name table, so this name and the table's cannot drift apart.
  for (const auto& [name, value] : quarvelle::JsonEnum<WindowMode>::kValues) {
    if (value == mode) return name;
  }
  return "borderless";  // not a declared value: unreachable for a valid enum
}

JsonResult<Choice> read_choice(const JsonValue& value) {
  return quarvelle::read_record<Choice>(value);
}

JsonResult<Choice> read_choice(std::string_view json) {
  return quarvelle::read_record<Choice>(json);
}

JsonResult<std::optional<Choice>> read_optional_choice(const JsonValue& value) {
  return quarvelle::read_record<std::optional<Choice>>(value);
}

JsonResult<WindowMode> read_window_mode(const JsonValue& value) {
  return quarvelle::read_record<WindowMode>(value);
}

std::string write_choice(const Choice& choice, quarvelle::JsonStyle style) {
  return quarvelle::write_record(choice, style);
}

}  // namespace launcher
