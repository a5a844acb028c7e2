/*
 * Makes sure each call gets one answer, whichever way its reply ends: answered, replaced by
 * assignment or destroyed. All these paths meet in answer(), where an empty sink means that
 * nothing is owed any more.
 */
#include "launcher/src/shell/command_bridge.h"

#include <utility>

namespace launcher {

CommandReply& CommandReply::operator=(CommandReply&& other) noexcept {
  if (this != &other) {
    try {
      if (sink_) answer(false, "the command gave no answer");
    } catch (...) {
    }
    sink_ = std::move(other.sink_);
    // A moved-from std::function has an unspecified state, so it is cleared; otherwise `other`
    // might answer too.
    other.sink_ = nullptr;
  }
  return *this;
}

CommandReply::~CommandReply() {
  if (!sink_) return;
  try {
    answer(false, "the command gave no answer");
  } catch (...) {
    // Out of memory while answering: the page's promise stays open.
  }
}

void CommandReply::answer(bool ok, std::string text) {
  if (!sink_) return;
  // Emptied before the call, so a sink that throws cannot be called again by the destructor.
  Sink sink = std::move(sink_);
  sink_ = nullptr;
  sink(ok, std::move(text));
}

CommandReply AwaitedReply::reply() {
  return CommandReply([this](bool ok, std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    ok_ = ok;
    text_ = std::move(text);
    answered_ = true;
    cv_.notify_all();
  });
}

std::pair<bool, std::string> AwaitedReply::wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [this] { return answered_; });
  return {ok_, text_};
}

bool AwaitedReply::answered() {
  std::lock_guard<std::mutex> lock(mutex_);
  return answered_;
}

}  // namespace launcher
