#include "launcher/src/main/job_events.h"

#include <exception>
#include <tuple>
#include <utility>

#include "quarvelle/src/format/record.h"

namespace quarvelle {

template <>
struct JsonRecord<launcher::JobProgress> {
  static constexpr std::string_view kName = "JobProgress";
  static constexpr auto kFields =
      std::make_tuple(json_field("job", &launcher::JobProgress::job),
                      json_field("phase", &launcher::JobProgress::phase),
                      json_field("done", &launcher::JobProgress::done),
                      json_field("total", &launcher::JobProgress::total),
                      json_field("itemsDone", &launcher::JobProgress::items_done),
                      json_field("itemsTotal", &launcher::JobProgress::items_total),
                      json_field("detail", &launcher::JobProgress::detail));
};

template <>
struct JsonRecord<launcher::JobDone> {
  static constexpr std::string_view kName = "JobDone";
  static constexpr auto kFields = std::make_tuple(
      json_field("job", &launcher::JobDone::job), json_field("ok", &launcher::JobDone::ok),
      json_field("cancelled", &launcher::JobDone::cancelled),
      json_field("message", &launcher::JobDone::message),
      json_field("bad", &launcher::JobDone::bad));
};

}  // namespace quarvelle

namespace launcher {

std::string job_progress_json(const JobProgress& progress) {
  return quarvelle::write_record(progress, quarvelle::JsonStyle::kCompact);
}

std::string job_done_json(const JobDone& done) {
  return quarvelle::write_record(done, quarvelle::JsonStyle::kCompact);
}

JobProgress job_progress(std::string_view job, const quarvelle::Progress& report) {
  return JobProgress{std::string(job),  quarvelle::phase_name(report.phase),
                     report.done,       report.total,
                     report.items_done, report.items_total,
                     report.detail};
}

std::string files_count_text(uint64_t n) {
  if (n == 1) return "1 file";
  return std::to_string(n) + " files";
}

void emit_job_done(EventSender& events, const JobDone& done) {
  try {
    events.emit(std::string(kJobDoneEvent), job_done_json(done));
  } catch (const std::exception&) {
    // An event that cannot be sent is dropped; the page reloads the status.
  }
}

MonotonicNow steady_now() {
  return [] { return std::chrono::steady_clock::now(); };
}

JobProgressEmitter::JobProgressEmitter(EventSender& events, std::string job, MonotonicNow now)
    : events_(events), job_(std::move(job)), now_(std::move(now)) {
  last_emit_ = now_() - std::chrono::seconds(1);
}

void JobProgressEmitter::emit(const quarvelle::Progress& report) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto now = now_();
  if (now - last_emit_ < kMinInterval && report.done < report.total) return;
  last_emit_ = now;
  try {
    events_.emit(std::string(kJobEvent), job_progress_json(job_progress(job_, report)));
  } catch (const std::exception&) {
    // Dropped like a throttled report; the engine must not see it.
  }
}

}  // namespace launcher
