// Test program for the launcher window: the real shell, window main and
// page table, plus the test pages under /test and a test command, and
// WebDriver control. Built
// only with the tests; the launcher itself has none of this.
//
// WebKitWebDriver starts it with WEBKIT_INSPECTOR_SERVER set and connects
// through that; the harness always allows automation.
// Options: --instance-folder DIR, --start PATH.
#include <string>
#include <thread>

#include "launcher/src/config/app_context.h"
#include "launcher/src/config/shell_config.h"
#include "launcher/src/main/placeholder_commands.h"
#include "launcher/src/shell/shell.h"

namespace launcher {
const EmbeddedAssetTable& harness_asset_table();
}  // namespace launcher

namespace {

using launcher::CommandReply;

int run(int argc, char** argv) {
  launcher::ShellOptions options;
  options.automation = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--instance-folder" && i + 1 < argc) {
      options.instance_folder = argv[++i];
    } else if (a == "--start" && i + 1 < argc) {
      options.start_path = argv[++i];
    } else {
      options.hand_over.args.push_back(a);
    }
  }
  auto context = launcher::build_app_context(launcher::harness_asset_table());
  if (!context.ok()) return 101;
  // Its own identifier, so a test never hands over to a real launcher.
  context->config.identifier += ".test";

  launcher::Shell* shell = nullptr;
  launcher::ShellHandlers handlers;
  handlers.setup = [&shell](launcher::Shell& s) -> quarvelle::Expected<void, std::string> {
    shell = &s;
    return {};
  };
  // test_ping answers its arguments from a worker thread, then sends 20
  // events from that thread: the page must see the answer first, then the
  // events in order.
  handlers.on_command = [&shell](const std::string& command, const std::string& args,
                                 CommandReply reply) {
    if (command != "test_ping") {
      launcher::answer_not_yet_available(command, args, std::move(reply));
      return;
    }
    std::thread([&shell, args, r = std::move(reply)]() mutable {
      r.ok(args);
      for (int i = 0; i < 20; ++i) {
        shell->emit("test-event", "{\"seq\":" + std::to_string(i) + "}");
      }
    }).detach();
  };
  handlers.on_second_instance = [](launcher::Shell& s, launcher::HandOver h) {
    s.present(launcher::kMainWindowLabel);
    std::string args = "[";
    for (const std::string& a : h.args) {
      if (args.size() > 1) args += ",";
      args += launcher::json_quote(a);
    }
    s.emit("test-second-instance", "{\"args\":" + args + "]}");
  };
  return launcher::run_shell(&argc, &argv, *context, std::move(handlers), options);
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
