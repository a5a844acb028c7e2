// Test support: an EventSender that keeps every event it is given.
//
// Thread: emit may be called from any thread; read the events once the
// senders have finished.
#ifndef LAUNCHER_MAIN_TESTING_RECORDING_EVENTS_H_
#define LAUNCHER_MAIN_TESTING_RECORDING_EVENTS_H_

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "launcher/src/shell/command_bridge.h"

namespace launcher::testing {

struct SentEvent {
  std::string name;
  std::string payload;
};

class RecordingEvents final : public EventSender {
 public:
  void emit(const std::string& event, std::string payload_json) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back({event, std::move(payload_json)});
  }

  std::vector<SentEvent> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

  // The payloads of the events named `name`, in order.
  std::vector<std::string> payloads(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<SentEvent> events_;  // guarded by mutex_
};

}  // namespace launcher::testing

#endif  // LAUNCHER_MAIN_TESTING_RECORDING_EVENTS_H_
