/*
 * Compares the launcher's default allow list with an expected inventory, runs a table of calls
 * through admit_call against that same list, and tests the label wildcard matcher on its own. The
 * first test looks at the data alone, so a changed grant shows up there even if no call in the
 * table uses it. The tables put near misses beside the accepted values, and each failure message
 * prints the case that broke.
 */
#include "launcher/src/config/command_allow_list.h"

#include <gtest/gtest.h>

#include <map>

namespace launcher {
namespace {

TEST(CommandAllowList, HasTheGrantedCommandsPerFacility) {
  CommandAllowList list = CommandAllowList::launcher_default();
  EXPECT_EQ(list.entries().size(), 94u);
  std::map<std::string, int> per_facility;
  for (const auto& [key, grants] : list.entries()) {
    // Both assertions in this loop guard what follows: the prefix must be there before seven
    // characters are cut off, and a grant must exist before grants[0] is read.
    ASSERT_EQ(key.rfind("plugin:", 0), 0u) << key;
    // The facility is the text between the seven-character prefix and the bar. In
    // "plugin:dialog|open" the bar is at index 13, so 13 - 7 = 6 characters give "dialog".
    per_facility[key.substr(7, key.find('|') - 7)]++;
    ASSERT_EQ(grants.size(), 1u) << key;
    EXPECT_EQ(grants[0].context, ExecutionContext::kLocal);
    EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(grants[0].webviews.empty());
  }
  const std::map<std::string, int> kExpected = {
      {"app", 8},  {"dialog", 2},    {"event", 4}, {"image", 5},   {"menu", 22},
      {"path", 8}, {"resources", 1}, {"tray", 12}, {"webview", 4}, {"window", 28}};
  // Comparing whole maps also catches a facility that is missing or unexpected. The expected
  // counts add up to the 94 checked above, so a deliberate change to the grants must update both.
  EXPECT_EQ(per_facility, kExpected);
}

TEST(AdmitCall, ChecksKeyOriginAndWindow) {
  CommandAllowList list = CommandAllowList::launcher_default();
  const CallOrigin kOwnPage{ExecutionContext::kLocal, "main"};
  const CallOrigin kOuterPage{ExecutionContext::kRemote, "main"};
  const CallOrigin kOtherWindow{ExecutionContext::kLocal, "settings"};
  struct Case {
    std::string_view command;
    CallOrigin origin;
    std::optional<CallRoute> route;  // none: refused
  };
  // Keys match exactly: a capital letter or a trailing blank is enough for a refusal. The bare
  // prefix counts as a shell command without a grant, not as one of the launcher's own.
  const Case kCases[] = {
      // The three grants the page uses, and a getter.
      {"plugin:event|listen", kOwnPage, CallRoute::kShellCommand},
      {"plugin:dialog|open", kOwnPage, CallRoute::kShellCommand},
      {"plugin:dialog|message", kOwnPage, CallRoute::kShellCommand},
      {"plugin:window|title", kOwnPage, CallRoute::kShellCommand},
      // Not granted: save, the self-updater, setters, creation, exit.
      {"plugin:dialog|save", kOwnPage, std::nullopt},
      {"plugin:dialog|ask", kOwnPage, std::nullopt},
      {"plugin:updater|check", kOwnPage, std::nullopt},
      {"plugin:updater|download_and_install", kOwnPage, std::nullopt},
      {"plugin:window|set_title", kOwnPage, std::nullopt},
      {"plugin:window|set_size", kOwnPage, std::nullopt},
      {"plugin:window|create", kOwnPage, std::nullopt},
      {"plugin:app|exit", kOwnPage, std::nullopt},
      {"plugin:app|default_window_icon", kOwnPage, std::nullopt},
      {"plugin:Window|title", kOwnPage, std::nullopt},
      {"plugin:window|title ", kOwnPage, std::nullopt},
      {"plugin:", kOwnPage, std::nullopt},
      // Granted keys from anywhere else.
      {"plugin:dialog|open", kOuterPage, std::nullopt},
      {"plugin:event|listen", kOtherWindow, std::nullopt},
      // The launcher's own commands: no entry, own page only.
      {"status", kOwnPage, CallRoute::kLauncherCommand},
      {"launcher_update_install", kOwnPage, CallRoute::kLauncherCommand},
      {"status", kOuterPage, std::nullopt},
      {"start_job", kOtherWindow, std::nullopt},
  };
  for (const Case& c : kCases) {
    auto r = admit_call(list, c.command, c.origin);
    if (c.route) {
      // An assertion is needed here because *r below may only be read on success. It also ends the
      // test, so the cases after a wrong refusal do not run.
      ASSERT_TRUE(r.ok()) << c.command << ": " << r.error();
      EXPECT_EQ(*r, *c.route) << c.command;
    } else {
      ASSERT_FALSE(r.ok()) << c.command;
      // The refusal names the command.
      EXPECT_NE(r.error().find(std::string(c.command)), std::string::npos) << r.error();
    }
  }
}

TEST(LabelMatches, Wildcards) {
  struct Case {
    std::string_view pattern, label;
    bool match;
  };
  // The pattern must use up the whole label: "a*b" fails on "abc" because of the left-over "c". A
  // star may match nothing, while "?" needs a character, so "m?in" spends it on the "i" of "min"
  // and then finds "n" where it wants "i".
  const Case kCases[] = {
      {"main", "main", true},   {"main", "Main", false}, {"main", "main2", false},
      {"main", "mai", false},   {"main", "", false},     {"*", "", true},
      {"*", "anything", true},  {"ma*", "main", true},   {"*in", "main", true},
      {"m?in", "main", true},   {"m?in", "min", false},  {"*a*n*", "main", true},
      {"a*b*c", "abxbc", true}, {"a*b", "abc", false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(label_matches(c.pattern, c.label), c.match) << c.pattern << " ~ " << c.label;
  }
}

}  // namespace
}  // namespace launcher
