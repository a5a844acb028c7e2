// What the host sees of the bridge between the page and the launcher: a
// command handler that answers each call once, and an event sender. No GTK
// here, so the host's commands build and test without a display.
//
// Thread: a CommandReply may be answered, moved and destroyed on any
// thread; the shell delivers the answer on the main thread, in order with
// the events. EventSender::emit may be called from any thread.
#ifndef LAUNCHER_SHELL_COMMAND_BRIDGE_H_
#define LAUNCHER_SHELL_COMMAND_BRIDGE_H_

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "quarvelle/src/engine/result.h"

namespace launcher {

// The one answer to one call of the page. ok() resolves the page's promise
// with the JSON value `json` (which must be JSON text); fail() rejects it
// with the plain text `text`. Only the first answer counts; a reply
// destroyed unanswered fails with "the command gave no answer".
class CommandReply {
 public:
  using Sink = std::function<void(bool ok, std::string text)>;

  CommandReply() = default;
  explicit CommandReply(Sink sink) : sink_(std::move(sink)) {}
  CommandReply(CommandReply&& other) noexcept : sink_(std::move(other.sink_)) {
    other.sink_ = nullptr;
  }
  CommandReply& operator=(CommandReply&& other) noexcept;
  CommandReply(const CommandReply&) = delete;
  CommandReply& operator=(const CommandReply&) = delete;
  ~CommandReply();

  void ok(std::string json) { answer(true, std::move(json)); }
  void fail(std::string text) { answer(false, std::move(text)); }
  // ok() with the result's JSON, or fail() with its text.
  void settle(quarvelle::Expected<std::string, std::string> result) {
    if (result.ok()) {
      ok(std::move(result).value());
    } else {
      fail(std::move(result).error());
    }
  }
  // ok() with null, or fail() with the result's text.
  void settle(const quarvelle::Expected<void, std::string>& result) {
    if (result.ok()) {
      ok("null");
    } else {
      fail(result.error());
    }
  }

 private:
  void answer(bool ok, std::string text);
  Sink sink_;
};

// A caller's side of one call made without the page (the headless driver,
// tests): hands out the reply and waits for its answer, which may come from
// any thread. Must outlive the reply it handed out.
class AwaitedReply {
 public:
  CommandReply reply();
  // Blocks until the answer came: {true, json} or {false, text}.
  std::pair<bool, std::string> wait();
  bool answered();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool answered_ = false;  // guarded by mutex_
  bool ok_ = false;        // guarded by mutex_
  std::string text_;       // guarded by mutex_
};

// The launcher's command handler: `command` is one of the launcher's own
// command names (shell commands never reach it), `args_json` the call's
// arguments as JSON text (an object unless the page passed otherwise).
using CommandHandler = std::function<void(const std::string& command, const std::string& args_json,
                                          CommandReply reply)>;

// Sends a named event with a JSON payload to the page.
class EventSender {
 public:
  virtual ~EventSender() = default;
  // `payload_json` must be JSON text. Events reach the page in the order
  // they were sent, after every reply answered before them.
  virtual void emit(const std::string& event, std::string payload_json) = 0;
};

}  // namespace launcher

#endif  // LAUNCHER_SHELL_COMMAND_BRIDGE_H_
