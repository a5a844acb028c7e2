// The page's arguments to the shell's own commands: any bytes must give an
// answer that is JSON, or a refusal naming the command, without fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "launcher/src/shell/path_commands.h"
#include "launcher/src/shell/shell_answers.h"
#include "quarvelle/src/format/json.h"

namespace {

// Feeds arbitrary bytes to the path commands, the path normaliser and the event-emit parser, and
// traps when an answer is not JSON or a refusal lacks its command prefix. The first byte steers
// the run and the rest is the text handed to each parser. The path bases are fixed here rather
// than read from the machine.
constexpr std::string_view kPathCommands[] = {
    "basename", "dirname",   "extname", "is_absolute",
    "join",     "normalize", "resolve", "resolve_directory"};

void check_refusal(const std::string& text, std::string_view key) {
  if (text.rfind("command " + std::string(key) + ": ", 0) != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  launcher::PathBases bases;
  bases.home = "/home/ada";
  bases.data = "/home/ada/Library/Application Support";
  bases.app_config = bases.data + "/com.brackenhue.launcher";
  bases.identifier = "com.brackenhue.launcher";
  bases.temp = "/tmp";
  bases.program_folder = "/opt/brackenhue";
  bases.working_folder = "/work";

  // The low three bits pick one of the eight names and bit 7 later decides whether emit needs a
  // target, so the two choices are independent: 0x83 is 131, 131 % 8 is 3, which runs is_absolute
  // and requires a target.
  std::string_view command = kPathCommands[data[0] % std::size(kPathCommands)];
  auto answer = launcher::answer_path_command(command, in, bases);
  if (!answer) __builtin_trap();
  if (answer->ok()) {
    if (!quarvelle::parse_json(**answer).ok()) __builtin_trap();
  } else {
    check_refusal(answer->error(), "plugin:path|" + std::string(command));
  }

  // Normalising is idempotent on any text.
  std::string once = launcher::path_normalize(in);
  if (launcher::path_normalize(once) != once) __builtin_trap();

  auto args = launcher::CommandArgs::parse("plugin:event|emit", in);
  if (args.ok()) {
    auto emit = launcher::parse_emit(*args, (data[0] & 0x80) != 0);
    if (emit.ok()) {
      if (!launcher::valid_event_name(emit->event)) __builtin_trap();
      if (!quarvelle::parse_json(emit->payload_json).ok()) __builtin_trap();
    } else {
      check_refusal(emit.error(), "plugin:event|emit");
    }
  } else {
    check_refusal(args.error(), "plugin:event|emit");
  }
  return 0;
}
