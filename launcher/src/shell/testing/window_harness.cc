// Test program for the launcher window: the real shell, window main and
// page table, plus the test pages under /test and a test command, and
// WebDriver control. Built
// only with the tests; the launcher itself has none of this.
//
// WebKitWebDriver starts it with WEBKIT_INSPECTOR_SERVER set and connects
// through that; the harness always allows automation.
// The launcher's own commands answer with what the test scripted through
// test_host_answer (else the placeholder text); test_host_calls gives the
// calls they got, test_emit sends an event as the host would. An answer
// scripted with "hold" waits until test_host_release (all held calls, or
// the oldest few), as a slow host would.
// Options: --instance-folder DIR, --start PATH. A second start with the one
// argument test-close closes the window; the program then writes its exit
// status to DIR/harness-exit.
// With BRACKENHUE_TEST_UPDATER_PUBKEY in the environment, an unscripted
// launcher_update_check or launcher_update_install runs the real command
// against the feed BRACKENHUE_TEST_UPDATER_ENDPOINT, taking
// BRACKENHUE_TEST_BUNDLE as the running bundle; a successful install
// restarts into the new bundle's brackenhue as the launcher does; the
// page's first command starts the removal of the work folders left beside
// that bundle, as the launcher's does. With BRACKENHUE_TEST_HOLD_CLEANUP
// set too, that removal stops before its first change until
// test_release_cleanup; test_cleanup_state answers {"held": ...}, whether
// it waits there now (and a line on standard error says so once). Once
// the window is gone the removal is asked to stop, let go and joined
// before the program ends.
//
// --close-while-busy: the window closes itself after a second while
// threads keep sending events, asking the main thread for work and
// answering the page's calls late, as the host's jobs, game watch and pool
// do; they go on for a while after the window is gone and are then joined.
// The program must end with status 0 (run under AddressSanitizer, it shows
// that nothing touches the shell after it went away).
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "launcher/src/config/app_context.h"
#include "launcher/src/config/shell_config.h"
#include "launcher/src/main/app_state.h"
#include "launcher/src/main/placeholder_commands.h"
#include "launcher/src/main/settings.h"
#include "launcher/src/self_update/launcher_update.h"
#include "launcher/src/self_update/restart.h"
#include "launcher/src/self_update/work_folder.h"
#include "launcher/src/shell/shell.h"
#include "quarvelle/src/engine/fs_ops_testing.h"
#include "quarvelle/src/format/escape.h"
#include "quarvelle/src/format/json.h"

namespace launcher {
const EmbeddedAssetTable& harness_asset_table();
}  // namespace launcher

namespace {

using launcher::CommandReply;
using quarvelle::json_quote;

std::string text_property(GObject* object, const char* name) {
  gchar* value = nullptr;
  g_object_get(object, name, &value, nullptr);
  std::string out = value ? value : "";
  g_free(value);
  return out;
}

// test_granted_keys: the shell commands the allow-list grants, in order.
std::string granted_keys_json() {
  const launcher::CommandAllowList list = launcher::CommandAllowList::launcher_default();
  std::string keys = "[";
  for (const auto& entry : list.entries()) {
    if (keys.size() > 1) keys += ",";
    keys += json_quote(entry.first);
  }
  return keys + "]";
}

// test_answer_dialog: answers the dialog the page has open, as a player
// would (OK/Open, or Cancel when the arguments say "cancel"), and tells
// what the dialog showed. A file chooser is answered once it shows its
// folder (it reads folders in the background); {"select": HEX} first
// moves it to the folder whose path has those bytes (names that are not
// UTF-8 included).
struct DialogAnswer {
  bool accept = true;
  int attempts = 0;
  CommandReply reply;
  std::string select;  // path bytes, or empty
  bool moved = false;  // the chooser was sent to `select`
};

bool try_answer_dialog(DialogAnswer& a) {
  std::string seen;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l && seen.empty(); l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    if (!GTK_IS_DIALOG(w) || !gtk_widget_get_visible(w)) continue;
    const char* raw_title = gtk_window_get_title(GTK_WINDOW(w));
    std::string title = raw_title ? raw_title : "";
    if (GTK_IS_MESSAGE_DIALOG(w)) {
      std::string buttons = "[";
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      GtkWidget* area = gtk_dialog_get_action_area(GTK_DIALOG(w));
      G_GNUC_END_IGNORE_DEPRECATIONS
      GList* children = gtk_container_get_children(GTK_CONTAINER(area));
      for (GList* c = children; c; c = c->next) {
        if (!GTK_IS_BUTTON(c->data)) continue;
        if (buttons.size() > 1) buttons += ",";
        buttons += json_quote(gtk_button_get_label(GTK_BUTTON(c->data)));
      }
      g_list_free(children);
      GtkMessageType type = GTK_MESSAGE_OTHER;
      g_object_get(w, "message-type", &type, nullptr);
      // The button Enter chooses.
      GtkWidget* default_widget = gtk_window_get_default_widget(GTK_WINDOW(w));
      std::string enter = default_widget && GTK_IS_BUTTON(default_widget)
                              ? json_quote(gtk_button_get_label(GTK_BUTTON(default_widget)))
                              : std::string("null");
      seen = "{\"dialog\":\"message\",\"title\":" + json_quote(title) +
             ",\"text\":" + json_quote(text_property(G_OBJECT(w), "text")) +
             ",\"warning\":" + (type == GTK_MESSAGE_WARNING ? "true" : "false") +
             ",\"buttons\":" + buttons + "],\"enter\":" + enter + "}";
      gtk_dialog_response(GTK_DIALOG(w), a.accept ? GTK_RESPONSE_OK : GTK_RESPONSE_CANCEL);
    } else if (GTK_IS_FILE_CHOOSER(w)) {
      gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(w));
      if (!folder && a.attempts < 200) break;  // not shown yet
      if (!a.select.empty()) {
        // Moving takes the chooser a moment: answer once it is there.
        if (!a.moved) {
          gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(w), a.select.c_str());
          a.moved = true;
        }
        gchar* now = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(w));
        const bool there = now && a.select == now;
        g_free(now);
        if (!there && a.attempts < 200) {
          g_free(folder);
          break;
        }
      }
      GtkFileChooserAction action = gtk_file_chooser_get_action(GTK_FILE_CHOOSER(w));
      seen = "{\"dialog\":\"open\",\"title\":" + json_quote(title) + ",\"folders\":" +
             (action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "true" : "false") +
             ",\"current\":" + (folder ? json_quote(folder) : std::string("null")) + "}";
      g_free(folder);
      gtk_dialog_response(GTK_DIALOG(w), a.accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
    }
  }
  g_list_free(toplevels);
  if (seen.empty() && a.attempts++ < 200) return false;
  a.reply.ok(seen.empty() ? "null" : seen);
  return true;
}

void answer_dialog(const std::string& args, CommandReply reply) {
  auto* a = new DialogAnswer{args.find("cancel") == std::string::npos, 0, std::move(reply), {}};
  auto parsed = quarvelle::parse_json(args);
  const quarvelle::JsonValue* select = parsed.ok() ? parsed->find("select") : nullptr;
  if (select) {
    const std::string& hex = select->text();
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      a->select.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
  }
  if (try_answer_dialog(*a)) {
    delete a;
    return;
  }
  g_timeout_add(
      25,
      [](gpointer data) -> gboolean {
        auto* answer = static_cast<DialogAnswer*>(data);
        if (!try_answer_dialog(*answer)) return G_SOURCE_CONTINUE;
        delete answer;
        return G_SOURCE_REMOVE;
      },
      a);
}

// The scripted host: answers for the launcher's commands and the calls
// they got, in order.
struct ScriptedAnswer {
  bool ok = true;
  std::string text;   // the JSON answer, or the error text
  bool hold = false;  // kept until test_host_release
};

void send_answer(const ScriptedAnswer& a, CommandReply& reply) {
  if (a.ok) {
    reply.ok(a.text);
  } else {
    reply.fail(a.text);
  }
}

class ScriptedHost {
 public:
  // test_host_answer {command, ok, answer, hold?}: from now on `command`
  // answers `answer` (JSON text when ok, else the error text); with hold
  // true, only once test_host_release lets it.
  void set(const std::string& args, CommandReply reply) {
    auto parsed = quarvelle::parse_json(args);
    const quarvelle::JsonValue* command = parsed.ok() ? parsed->find("command") : nullptr;
    const quarvelle::JsonValue* ok = parsed.ok() ? parsed->find("ok") : nullptr;
    const quarvelle::JsonValue* answer = parsed.ok() ? parsed->find("answer") : nullptr;
    if (!command || !ok || !answer) {
      reply.fail("test_host_answer: wants command, ok and answer");
      return;
    }
    const quarvelle::JsonValue* hold = parsed->find("hold");
    {
      std::lock_guard<std::mutex> lock(mu_);
      answers_[command->text()] =
          ScriptedAnswer{ok->as_bool(), answer->text(), hold && hold->as_bool()};
    }
    reply.ok("null");
  }

  // test_host_release {command, count?}: answers the held calls of
  // `command` (the oldest `count` of them when given), oldest first, each
  // with the answer it was held with; answers how many.
  void release(const std::string& args, CommandReply reply) {
    auto parsed = quarvelle::parse_json(args);
    const quarvelle::JsonValue* command = parsed.ok() ? parsed->find("command") : nullptr;
    if (!command) {
      reply.fail("test_host_release: wants command");
      return;
    }
    const quarvelle::JsonValue* count = parsed->find("count");
    std::vector<std::pair<ScriptedAnswer, CommandReply>> held;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto& waiting = held_[command->text()];
      size_t n = waiting.size();
      if (count && count->type() == quarvelle::JsonValue::Type::kNumber) {
        n = std::min<size_t>(n, std::strtoull(count->text().c_str(), nullptr, 10));
      }
      held.assign(std::make_move_iterator(waiting.begin()),
                  std::make_move_iterator(waiting.begin() + static_cast<std::ptrdiff_t>(n)));
      waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(n));
    }
    for (auto& [answer, call] : held) send_answer(answer, call);
    reply.ok(std::to_string(held.size()));
  }

  // Answers a scripted command and notes the call; false when the test
  // scripted nothing for it.
  bool answer(const std::string& command, const std::string& args, CommandReply& reply) {
    ScriptedAnswer a;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = answers_.find(command);
      if (it == answers_.end()) return false;
      a = it->second;
      calls_ += (calls_.empty() ? "" : ",") + std::string("{\"command\":") + json_quote(command) +
                ",\"args\":" + (args.empty() ? std::string("null") : args) + "}";
      if (a.hold) {
        held_[command].emplace_back(a, std::move(reply));
        return true;
      }
    }
    send_answer(a, reply);
    return true;
  }

  // test_host_calls: the calls since the last time, oldest first.
  void take_calls(CommandReply reply) {
    std::string out;
    {
      std::lock_guard<std::mutex> lock(mu_);
      out = "[" + calls_ + "]";
      calls_.clear();
    }
    reply.ok(out);
  }

 private:
  std::mutex mu_;
  std::map<std::string, ScriptedAnswer> answers_;  // guarded by mu_
  std::string calls_;                              // guarded by mu_
  // Calls answered with hold, by command, oldest first.
  std::map<std::string, std::vector<std::pair<ScriptedAnswer, CommandReply>>>
      held_;  // guarded by mu_
};

// test_emit {event, payload}: sends `event` with the JSON text `payload`.
void emit_event(launcher::Shell* shell, const std::string& args, CommandReply reply) {
  auto parsed = quarvelle::parse_json(args);
  const quarvelle::JsonValue* event = parsed.ok() ? parsed->find("event") : nullptr;
  const quarvelle::JsonValue* payload = parsed.ok() ? parsed->find("payload") : nullptr;
  if (!shell || !event || !payload) {
    reply.fail("test_emit: wants event and payload");
    return;
  }
  shell->emit(event->text(), payload->text());
  reply.ok("null");
}

// Holds the removal of leftover work folders before its first change of
// the drive (the seam of fs_ops_testing.h) until released.
class CleanupHold {
 public:
  // Before the removal starts: arms the seam.
  void arm() {
    quarvelle::testing::before_each_change([this] {
      std::unique_lock<std::mutex> lock(mu_);
      if (released_) return;
      if (!std::exchange(held_, true)) {
        // For a test that has no WebDriver to ask test_cleanup_state.
        std::fprintf(stderr, "harness: the removal of left work folders is held\n");
      }
      changed_.wait(lock, [this] { return released_; });
      held_ = false;
    });
    quarvelle::testing::arm_crash_after(INT64_MAX);  // only counts
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    changed_.notify_all();
  }
  bool held() {
    std::lock_guard<std::mutex> lock(mu_);
    return held_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool held_ = false;      // guarded by mu_
  bool released_ = false;  // guarded by mu_
};

// The real launcher-update commands, when the environment asks for them.
class RealLauncherUpdate {
 public:
  RealLauncherUpdate(const std::string& identifier, const std::string& version,
                     std::vector<std::string> args)
      : state_(std::filesystem::path(), version, launcher::Settings{}, quarvelle::TrustedKeys{}),
        args_(std::move(args)) {
    const char* pubkey = std::getenv("BRACKENHUE_TEST_UPDATER_PUBKEY");
    const char* endpoint = std::getenv("BRACKENHUE_TEST_UPDATER_ENDPOINT");
    const char* bundle = std::getenv("BRACKENHUE_TEST_BUNDLE");
    enabled_ = pubkey && endpoint && bundle;
    if (!enabled_) return;
    setup_.pubkey = pubkey;
    setup_.endpoints = {endpoint};
    setup_.bundle = std::filesystem::path(bundle);
    // The launcher's own settings folder (under the test's HOME).
    if (auto config = launcher::config_dir(identifier); config.ok()) {
      setup_.options.work_notes = launcher::work_folder_notes(*config);
    }
    if (std::getenv("BRACKENHUE_TEST_HOLD_CLEANUP")) {
      cleanup_hold_.arm();
      hold_armed_ = true;
    }
  }
  // Main thread, once the window is gone: the removal is let go, stopped
  // and joined before the hold it calls goes away.
  ~RealLauncherUpdate() {
    removal_.ask_to_stop();
    cleanup_hold_.release();
    removal_.join();
    if (hold_armed_) {
      quarvelle::testing::disarm();
      quarvelle::testing::before_each_change(nullptr);
    }
  }

  // Main thread, at each command of the page: the first starts the removal
  // of leftover work folders, as the launcher's first does.
  void on_command() {
    if (enabled_) removal_.start(setup_);
  }

  // test_cleanup_state and test_release_cleanup; false for other commands.
  bool answer_cleanup(const std::string& command, CommandReply& reply) {
    if (command == "test_cleanup_state") {
      reply.ok(std::string("{\"held\":") + (cleanup_hold_.held() ? "true" : "false") + "}");
      return true;
    }
    if (command == "test_release_cleanup") {
      cleanup_hold_.release();
      reply.ok("null");
      return true;
    }
    return false;
  }

  // Called once the shell exists.
  void attach(launcher::Shell& shell) {
    std::shared_ptr<launcher::ShellSender> sender = shell.sender();
    setup_.restart = launcher::restart_through_main_thread(
        [sender](std::function<void()> task) { sender->run_on_main(std::move(task)); },
        [&shell] { shell.release_single_instance(); }, args_);
  }

  // Runs the command on a thread of its own; false for other commands or
  // when not enabled.
  bool answer(const std::string& command, CommandReply& reply) {
    if (!enabled_) return false;
    if (command != "launcher_update_check" && command != "launcher_update_install") return false;
    std::thread([this, command, r = std::move(reply)]() mutable {
      if (command == "launcher_update_check") {
        r.settle(launcher::launcher_update_check(state_, setup_));
      } else {
        r.fail(launcher::launcher_update_install(state_, setup_));
      }
    }).detach();
    return true;
  }

 private:
  launcher::AppState state_;
  std::vector<std::string> args_;
  launcher::LauncherUpdateSetup setup_;
  bool enabled_ = false;
  bool hold_armed_ = false;
  CleanupHold cleanup_hold_;
  launcher::LeftoverRemoval removal_;  // main thread only
};

// The threads of --close-while-busy.
class BusyThreads {
 public:
  // Main thread, from the setup step: starts the senders and closes the
  // window after a second.
  void start(std::shared_ptr<launcher::ShellSender> sender) {
    threads_.emplace_back([this, sender] {
      for (int i = 0; !stop_; ++i) {
        sender->emit("test-event", "{\"seq\":" + std::to_string(i) + "}");
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    threads_.emplace_back([this, sender] {
      while (!stop_) {
        sender->run_on_main([] { g_list_free(gtk_window_list_toplevels()); });
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    g_timeout_add(
        1000,
        [](gpointer) -> gboolean {
          GList* toplevels = gtk_window_list_toplevels();
          for (GList* l = toplevels; l; l = l->next) gtk_window_close(GTK_WINDOW(l->data));
          g_list_free(toplevels);
          return G_SOURCE_REMOVE;
        },
        nullptr);
  }

  // A call of the page, answered once the window is gone.
  void answer_late(CommandReply reply) {
    std::lock_guard<std::mutex> lock(mu_);
    threads_.emplace_back([r = std::move(reply)]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      r.ok("null");
    });
  }

  // After run_shell: the senders go on a while, then all are joined.
  void finish() {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    stop_ = true;
    std::lock_guard<std::mutex> lock(mu_);
    for (std::thread& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::thread> threads_;  // guarded by mu_
};

int run(int argc, char** argv) {
  launcher::ShellOptions options;
  options.automation = true;
  bool busy = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--close-while-busy") {
      busy = true;
    } else if (a == "--instance-folder" && i + 1 < argc) {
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

  RealLauncherUpdate update(context->config.identifier, context->config.version,
                            std::vector<std::string>(argv + 1, argv + argc));
  launcher::Shell* shell = nullptr;
  launcher::ShellHandlers handlers;
  BusyThreads busy_threads;
  handlers.setup = [&](launcher::Shell& s) -> quarvelle::Expected<void, std::string> {
    shell = &s;
    update.attach(s);
    if (busy) busy_threads.start(s.sender());
    return {};
  };
  // test_ping answers its arguments from a worker thread, then sends 20
  // events from that thread: the page must see the answer first, then the
  // events in order.
  ScriptedHost host;
  handlers.on_command = [&shell, &host, &update, &busy, &busy_threads](const std::string& command,
                                                                       const std::string& args,
                                                                       CommandReply reply) {
    if (busy) {
      busy_threads.answer_late(std::move(reply));
      return;
    }
    update.on_command();
    if (update.answer_cleanup(command, reply)) return;
    if (command == "test_answer_dialog") {
      answer_dialog(args, std::move(reply));
      return;
    }
    if (command == "test_granted_keys") {
      reply.ok(granted_keys_json());
      return;
    }
    if (command == "test_host_answer") {
      host.set(args, std::move(reply));
      return;
    }
    if (command == "test_host_release") {
      host.release(args, std::move(reply));
      return;
    }
    if (command == "test_host_calls") {
      host.take_calls(std::move(reply));
      return;
    }
    if (command == "test_emit") {
      emit_event(shell, args, std::move(reply));
      return;
    }
    if (command != "test_ping") {
      if (!host.answer(command, args, reply) && !update.answer(command, reply)) {
        launcher::answer_not_yet_available(command, args, std::move(reply));
      }
      return;
    }
    std::thread([sender = shell->sender(), args, r = std::move(reply)]() mutable {
      r.ok(args);
      for (int i = 0; i < 20; ++i) {
        sender->emit("test-event", "{\"seq\":" + std::to_string(i) + "}");
      }
    }).detach();
  };
  handlers.on_second_instance = [](launcher::Shell& s, launcher::HandOver h) {
    if (h.args == std::vector<std::string>{"test-close"}) {
      // Closes window main as the player would; the program then ends.
      GList* toplevels = gtk_window_list_toplevels();
      for (GList* l = toplevels; l; l = l->next) {
        if (!GTK_IS_DIALOG(l->data)) gtk_window_close(GTK_WINDOW(l->data));
      }
      g_list_free(toplevels);
      return;
    }
    s.present(launcher::kMainWindowLabel);
    std::string args = "[";
    for (const std::string& a : h.args) {
      if (args.size() > 1) args += ",";
      args += json_quote(a);
    }
    s.emit("test-second-instance", "{\"args\":" + args + "]}");
  };
  int status = launcher::run_shell(&argc, &argv, *context, std::move(handlers), options);
  if (busy) busy_threads.finish();
  // Tells the test that the shell came down in order after its window
  // closed.
  if (!options.instance_folder.empty()) {
    std::string path = options.instance_folder + "/harness-exit";
    if (FILE* f = std::fopen((path + ".tmp").c_str(), "w")) {
      std::fprintf(f, "%d\n", status);
      std::fclose(f);
      std::rename((path + ".tmp").c_str(), path.c_str());
    }
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
