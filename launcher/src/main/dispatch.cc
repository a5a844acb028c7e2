/*
 * Turns a command name and its JSON arguments into an answer on a CommandReply. dispatch_command
 * picks the branch: short commands are settled on the calling thread, display work goes through
 * run_in_pool, and update checks go through SharedRuns objects that let several callers share one
 * run. Whoever holds the reply must answer it, so each branch either settles it, moves it on, or
 * returns false with it untouched. start_job and check_update share checks_mutex_, and the count
 * of started jobs ties a check's answer to the install it looked at.
 */
#include "launcher/src/main/dispatch.h"

#include <exception>
#include <thread>
#include <utility>

#include "launcher/src/main/check_update.h"
#include "launcher/src/main/settings.h"
#include "quarvelle/src/format/record.h"

namespace launcher {

namespace {

struct JobArgs {
  std::string job;
};
struct PathArgs {
  std::string path;
};
struct ChannelArgs {
  std::string channel;
};
struct ChoiceArgs {
  Choice choice;
};

}  // namespace
}  // namespace launcher

namespace quarvelle {

// Specialisations must stand in a namespace enclosing the primary template, so namespace launcher
// is closed and reopened around them. Each pairs a JSON key with the member that read_args fills
// through read_record.
template <>
struct JsonRecord<launcher::JobArgs> {
  static constexpr std::string_view kName = "StartJobArgs";
  static constexpr auto kFields = std::make_tuple(json_field("job", &launcher::JobArgs::job));
};
template <>
struct JsonRecord<launcher::PathArgs> {
  static constexpr std::string_view kName = "SetInstallDirArgs";
  static constexpr auto kFields = std::make_tuple(json_field("path", &launcher::PathArgs::path));
};
template <>
struct JsonRecord<launcher::ChannelArgs> {
  static constexpr std::string_view kName = "SetChannelArgs";
  static constexpr auto kFields =
      std::make_tuple(json_field("channel", &launcher::ChannelArgs::channel));
};
template <>
struct JsonRecord<launcher::ChoiceArgs> {
  static constexpr std::string_view kName = "SetDisplayArgs";
  static constexpr auto kFields =
      std::make_tuple(json_field("choice", &launcher::ChoiceArgs::choice));
};

}  // namespace quarvelle

namespace launcher {

namespace {

std::string not_available(std::string_view command) {
  return std::string(command) + " is not available in this build yet";
}

// The call's arguments as the record `Args`, or the reply answered with the
// reader's message.
template <typename Args>
std::optional<Args> read_args(const std::string& args_json, CommandReply& reply) {
  // On an empty result the reply is already answered, so callers must return without answering it
  // again.
  auto args = quarvelle::read_record<Args>(args_json);
  if (!args.ok()) {
    reply.fail("invalid args: " + args.error().message);
    return std::nullopt;
  }
  return std::move(args).value();
}

// What an update check's answer depends on: the settings, and the jobs
// started so far (each may change the install). Two checks with the same
// inputs may share one answer.
std::string check_inputs(const Settings& s, uint64_t jobs_started) {
  // The '\0' between parts keeps their borders apart: channel "ab" with folder "c" would otherwise
  // give the same key as channel "a" with folder "bc".
  std::string key = store_url(s);
  for (const std::string* part : {&s.channel, &s.install_dir}) {
    key += '\0';
    key += *part;
  }
  key += '\0';
  key += s.channel_chosen ? "chosen" : "unchosen";
  key += '\0';
  key += std::to_string(jobs_started);
  return key;
}

// Hands a task to `pool`.
SharedRuns::Launch launch_in(BlockingPool& pool) {
  // Keeps only a reference, and the pool is first used when a run is launched. The constructor
  // relies on this, as it calls launch_in before the pools are built.
  return [&pool](std::function<void()> task) { return pool.submit(std::move(task)); };
}

// The work of a route that answers the same for every call.
std::function<SharedRuns::Outcome()> same_for_all(const std::function<JsonAnswer(AppState&)>& route,
                                                  AppState& state) {
  // Returns the same inputs key that dispatch_command passes to request, so a waiting call always
  // matches the run under way. Both captures are references: the route and the state must outlive
  // the returned function.
  return [&route, &state]() -> SharedRuns::Outcome { return {std::string(), route(state)}; };
}

}  // namespace

// Members are built in declaration order, so routes_ and state_ are ready when same_for_all binds
// to them. It must be given routes_.launcher_update_check, not the parameter's: the parameter has
// been moved from and ends with the constructor.
CommandDispatcher::CommandDispatcher(std::shared_ptr<AppState> state,
                                     std::shared_ptr<EventSender> events, std::string user_agent,
                                     CommandRoutes routes, size_t blocking_workers)
    : state_(std::move(state)),
      events_(std::move(events)),
      user_agent_(std::move(user_agent)),
      routes_(std::move(routes)),
      checks_("check_update", launch_in(pool_), [this] { return check_once(); }),
      launcher_update_checks_("launcher_update_check", launch_in(launcher_update_check_thread_),
                              same_for_all(routes_.launcher_update_check, *state_)),
      launcher_update_installs_("launcher_update_install",
                                launch_in(launcher_update_install_thread_),
                                same_for_all(routes_.launcher_update_install, *state_)),
      pool_(blocking_workers) {}

void CommandDispatcher::handle(const std::string& command, const std::string& args_json,
                               CommandReply reply) {
  if (!dispatch_command(command, args_json, reply)) reply.fail("unknown command " + command);
}

// Gives the work the reply by reference and turns an exception that leaves it into a failed
// answer.
void CommandDispatcher::run_in_pool(std::string_view command, CommandReply reply,
                                    std::function<void(CommandReply&)> work) {
  // std::function needs a copyable task: the reply travels in a shared box.
  auto shared = std::make_shared<CommandReply>(std::move(reply));
  // Copied because the view may point at the caller's string, which can be gone when a worker runs
  // the task.
  std::string name(command);
  bool queued = pool_.submit([shared, name, work = std::move(work)] {
    try {
      work(*shared);
    } catch (const std::exception& e) {
      shared->fail(name + " failed: " + e.what());
    } catch (...) {
      shared->fail(name + " failed");
    }
  });
  // The task captured a copy of the shared pointer, so the reply is still reachable here when the
  // pool refuses the task.
  if (!queued) shared->fail(name + " could not start: no thread for its work");
}

void CommandDispatcher::check_update(CommandReply reply) {
  Settings settings = state_->current_settings();
  // Held from the look at the running job until the request is made, so start_job cannot record a
  // job in between.
  std::lock_guard<std::mutex> lock(checks_mutex_);
  const JobsSeen jobs = state_->jobs();
  if (jobs.running) {
    reply.fail(busy_text(*jobs.running));
    return;
  }
  checks_.request(check_inputs(settings, jobs.started), std::move(reply));
}

// Returns the inputs this run really used, read afresh, since settings may have changed after the
// request that launched it.
SharedRuns::Outcome CommandDispatcher::check_once() {
  // Before the check reads the install folder.
  const uint64_t jobs_started = state_->jobs().started;
  Settings settings = state_->current_settings();
  std::string inputs = check_inputs(settings, jobs_started);
  auto summary = check_update_blocking(*state_, user_agent_, settings);
  // A failure carries its inputs too, so waiting calls can share it as they would a summary.
  if (!summary.ok()) return {std::move(inputs), quarvelle::unexpected(std::move(summary).error())};
  return {std::move(inputs), update_summary_json(*summary)};
}

bool CommandDispatcher::shut_down(std::chrono::milliseconds limit) {
  if (!state_->running_job()) return true;
  state_->cancel_flag()->store(true);
  // A steady clock, so a change of the system time neither shortens nor stretches the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (state_->running_job()) {
    // Tested between sleeps of 10 ms, so the wait can overrun a little: a limit of 25 ms gives up
    // at about 30 ms.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool CommandDispatcher::dispatch_command(const std::string& command, const std::string& args_json,
                                         CommandReply& reply) {
  if (command == "status") {
    reply.ok(launcher_status_json(launcher_status(*state_, routes_.status_hooks)));
  } else if (command == "stop_job") {
    reply.settle(stop_job(*state_));
  } else if (command == "start_job") {
    auto args = read_args<JobArgs>(args_json, reply);
    // True because the command was recognised and read_args has answered it; false would make
    // handle answer a second time.
    if (!args) return true;
    if (!routes_.start_job_thread) {
      reply.fail(not_available(command));
      return true;
    }
    // The job's thread answers the page before it sends anything, so that
    // a job that ends at once cannot overtake its own start. The reply is
    // shared with this thread, which answers it only when no thread runs.
    auto shared = std::make_shared<CommandReply>(std::move(reply));
    std::lock_guard<std::mutex> lock(checks_mutex_);
    CommandResult started = start_job(state_, args->job, events_, routes_.start_job_thread,
                                      [shared] { shared->ok("null"); });
    if (!started.ok()) shared->fail(started.error());
  } else if (command == "launch_game") {
    if (routes_.launch_game) {
      routes_.launch_game(*state_, events_, std::move(reply));
    } else {
      reply.fail(not_available(command));
    }
  } else if (command == "set_install_dir") {
    auto args = read_args<PathArgs>(args_json, reply);
    if (args) reply.settle(set_install_dir(*state_, args->path));
  } else if (command == "set_channel") {
    auto args = read_args<ChannelArgs>(args_json, reply);
    if (args) reply.settle(set_channel(*state_, args->channel));
  } else if (command == "check_update") {
    check_update(std::move(reply));
  } else if (command == "display_status") {
    if (!routes_.display_status) {
      reply.fail(not_available(command));
      return true;
    }
    run_in_pool(command, std::move(reply),
                [this](CommandReply& r) { r.settle(routes_.display_status(*state_)); });
  } else if (command == "set_display") {
    auto args = read_args<ChoiceArgs>(args_json, reply);
    if (!args) return true;
    if (!routes_.set_display) {
      reply.fail(not_available(command));
      return true;
    }
    // The choice is copied into the task because args ends when this function returns, possibly
    // before a worker starts.
    run_in_pool(command, std::move(reply), [this, choice = args->choice](CommandReply& r) {
      r.settle(routes_.set_display(*state_, choice));
    });
  } else if (command == "launcher_update_check" || command == "launcher_update_install") {
    const bool check = command == "launcher_update_check";
    // Tested before the request because the run calls the route unchecked, and calling an empty
    // std::function throws.
    if (!(check ? routes_.launcher_update_check : routes_.launcher_update_install)) {
      reply.fail(not_available(command));
      return true;
    }
    (check ? launcher_update_checks_ : launcher_update_installs_)
        .request(std::string(), std::move(reply));
  } else {
    // The reply has not been moved from on this path, so handle can still answer it.
    return false;
  }
  return true;
}

}  // namespace launcher
