/*
 * Checks the placeholder handler's texts, for each listed name and for one outside the list.
 */
#include "launcher/src/main/placeholder_commands.h"

#include <gtest/gtest.h>

namespace launcher {
namespace {

TEST(PlaceholderCommands, RefuseEveryCommandWithAText) {
  for (std::string_view name : kLauncherCommandNames) {
    std::string answer;
    // Starts true, so a reply that never came would fail the test as well. The callback writes to
    // these locals, which are read right after the call.
    bool ok = true;
    answer_not_yet_available(std::string(name), "{}", CommandReply([&](bool o, std::string t) {
                               ok = o;
                               answer = std::move(t);
                             }));
    EXPECT_FALSE(ok);
    EXPECT_EQ(answer, std::string(name) + " is not available in this build yet");
  }
  std::string answer;
  answer_not_yet_available("format_disk", "{}",
                           CommandReply([&](bool, std::string t) { answer = std::move(t); }));
  EXPECT_EQ(answer, "unknown command format_disk");
}

}  // namespace
}  // namespace launcher
