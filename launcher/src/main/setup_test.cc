#include "launcher/src/main/setup.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "launcher/src/config/app_context.h"
#include "launcher/src/shell/shell.h"
#include "launcher/src/shell/single_instance.h"
#include "quarvelle/src/keys/trusted_keys.h"
#include "quarvelle/testing/fs_fixture.h"

namespace launcher {
namespace {

// A key id that is its key's, but 32 bytes that are no point of the curve.
constexpr std::string_view kNotAPoint =
    R"({"keys": {"5778f985": "AgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}})";
constexpr std::string_view kSound =
    R"({"keys": {"7c7c5621": "PIJVcSaKOUUMlVHE1oMUwkvQ7Y6ZVD+JPAcV0cUJ9Pw="}})";
constexpr std::string_view kSource = "/publisher/trusted.json";

// A launcher already running (it holds the one-instance lock and listens
// in a private folder of the test), and the real shell of a second start
// of the same launcher.
class StartUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto context = build_app_context(EmbeddedAssetTable({}, {}, {}));
    ASSERT_TRUE(context.ok()) << context.error();
    context_.emplace(std::move(context).value());
    context_->config.identifier = "com.brackenhue.launcher.start-up-test";
    folder_ = (dir_.path() / "instance").string();
    auto running = SingleInstance::acquire(context_->config.identifier, folder_, {});
    ASSERT_TRUE(running.ok()) << running.error();
    ASSERT_NE(*running, nullptr);
    running_ = std::move(running).value();
    running_->listen([this](HandOver h) { handed_over_ = std::move(h); });
  }

  // Starts the launcher as its entry does: keys read from `keys_text` of
  // the build's file, then the shell of this second start.
  int start(std::string_view keys_text) {
    return run_with_trusted_keys(quarvelle::parse_built_in_trusted_keys(keys_text, kSource),
                                 SetupHooks{}, [this](const SetupHooks& hooks) {
                                   setup_hooks_ = hooks;
                                   ShellOptions options;
                                   options.instance_folder = folder_;
                                   options.hand_over.args = {"--second"};
                                   int argc = 1;
                                   char name[] = "brackenhue";
                                   char* args[] = {name, nullptr};
                                   char** argv = args;
                                   return run_shell(&argc, &argv, *context_, ShellHandlers{},
                                                    options);
                                 });
  }

  // The running launcher answers on a thread of its own, as its main loop
  // would, until it got a hand-over or a generous guard against a hang
  // passes; joined by the caller.
  std::thread answer_hand_overs() {
    return std::thread([this] {
      const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
      while (!handed_over_ && g_get_monotonic_time() < deadline) {
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
      }
    });
  }

  quarvelle::testing::TempDir dir_;
  std::optional<AppContext> context_;
  std::string folder_;
  std::unique_ptr<SingleInstance> running_;
  std::optional<HandOver> handed_over_;
  // What the shell was given for its setup step.
  std::optional<SetupHooks> setup_hooks_;
};

TEST_F(StartUpTest, BrokenKeysEndTheStartWithTheirMessageBeforeItHandsOver) {
  ::testing::internal::CaptureStderr();
  const int status = start(kNotAPoint);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(said,
            "/publisher/trusted.json: key 5778f985: public key: invalid Ed25519 public key: not a "
            "point of the curve\n");
}

TEST_F(StartUpTest, SoundKeysReachTheSetupStepAndTheStartHandsOver) {
  std::thread running = answer_hand_overs();
  const int status = start(kSound);
  running.join();
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(setup_hooks_ && setup_hooks_->trusted_keys);
  EXPECT_EQ(setup_hooks_->trusted_keys().count("7c7c5621"), 1u);
  ASSERT_TRUE(handed_over_.has_value());
  EXPECT_EQ(handed_over_->args, std::vector<std::string>{"--second"});
}

}  // namespace
}  // namespace launcher
