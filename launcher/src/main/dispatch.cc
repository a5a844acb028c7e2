#include "launcher/src/main/dispatch.h"

#include <atomic>
#include <exception>
#include <thread>
#include <utility>

#include "launcher/src/main/check_update.h"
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
  auto args = quarvelle::read_record<Args>(args_json);
  if (!args.ok()) {
    reply.fail("invalid args: " + args.error().message);
    return std::nullopt;
  }
  return std::move(args).value();
}

}  // namespace

CommandDispatcher::CommandDispatcher(std::shared_ptr<AppState> state,
                                     std::shared_ptr<EventSender> events, std::string user_agent,
                                     CommandRoutes routes, size_t blocking_workers)
    : state_(std::move(state)),
      events_(std::move(events)),
      user_agent_(std::move(user_agent)),
      routes_(std::move(routes)),
      pool_(blocking_workers) {}

void CommandDispatcher::handle(const std::string& command, const std::string& args_json,
                               CommandReply reply) {
  if (!dispatch_command(command, args_json, reply)) reply.fail("unknown command " + command);
}

void CommandDispatcher::run_in_pool(std::string_view command, CommandReply reply,
                                    std::function<void(CommandReply&)> work) {
  // std::function needs a copyable task: the reply travels in a shared box.
  auto shared = std::make_shared<CommandReply>(std::move(reply));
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
  if (!queued) shared->fail(name + " could not start: no thread for its work");
}

void CommandDispatcher::check_update(CommandReply reply) {
  {
    std::lock_guard<std::mutex> lock(checks_mutex_);
    if (std::optional<JobKind> running = state_->running_job()) {
      reply.fail(busy_text(*running));
      return;
    }
    ++checks_running_;
  }
  // The registration ends before the answer goes out (so that the page's
  // next start_job is accepted), or when the work is dropped unrun.
  auto registered = std::shared_ptr<std::atomic<bool>>(new std::atomic<bool>(true),
                                                       [this](std::atomic<bool>* open) {
                                                         end_check(*open);
                                                         delete open;
                                                       });
  run_in_pool("check_update", std::move(reply), [this, registered](CommandReply& r) {
    auto summary = [this] {
      // One check at a time: a later one waits for the running one, which
      // may be replaying the install folder's journal.
      std::lock_guard<std::mutex> one_at_a_time(check_run_mutex_);
      return check_update_blocking(*state_, user_agent_);
    }();
    end_check(*registered);
    if (summary.ok()) {
      r.ok(update_summary_json(*summary));
    } else {
      r.fail(std::move(summary).error());
    }
  });
}

bool CommandDispatcher::shut_down(std::chrono::milliseconds limit) {
  if (!state_->running_job()) return true;
  state_->cancel_flag()->store(true);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (state_->running_job()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void CommandDispatcher::end_check(std::atomic<bool>& open) {
  if (!open.exchange(false)) return;
  std::lock_guard<std::mutex> lock(checks_mutex_);
  --checks_running_;
}

bool CommandDispatcher::dispatch_command(const std::string& command, const std::string& args_json,
                                         CommandReply& reply) {
  if (command == "status") {
    reply.ok(launcher_status_json(launcher_status(*state_, routes_.status_hooks)));
  } else if (command == "stop_job") {
    reply.settle(stop_job(*state_));
  } else if (command == "start_job") {
    auto args = read_args<JobArgs>(args_json, reply);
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
    CommandResult started = start_job(
        state_, args->job, events_, routes_.start_job_thread,
        [this]() -> CommandResult {
          if (checks_running_ > 0) return quarvelle::unexpected(std::string(kCheckRunningText));
          return {};
        },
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
    run_in_pool(command, std::move(reply), [this, choice = args->choice](CommandReply& r) {
      r.settle(routes_.set_display(*state_, choice));
    });
  } else if (command == "launcher_update_check" || command == "launcher_update_install") {
    const auto& route = command == "launcher_update_check" ? routes_.launcher_update_check
                                                           : routes_.launcher_update_install;
    if (!route) {
      reply.fail(not_available(command));
      return true;
    }
    run_in_pool(command, std::move(reply),
                [this, &route](CommandReply& r) { route(*state_, std::move(r)); });
  } else {
    return false;
  }
  return true;
}

}  // namespace launcher
