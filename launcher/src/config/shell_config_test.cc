/*
 * Pins the compiled-in configuration to its expected values, so that an accidental edit to
 * identity, window, policy or updater settings fails here. It also checks the JSON output with
 * characters that need escaping.
 */
#include "launcher/src/config/shell_config.h"

#include <gtest/gtest.h>

namespace launcher {
namespace {

TEST(ShellConfig, IdentityAndWindowMain) {
  ShellConfig c = launcher_shell_config();
  EXPECT_EQ(c.product_name, "brackenhue Launcher");
  EXPECT_EQ(c.version, "0.2.1");
  EXPECT_EQ(c.identifier, "com.brackenhue.launcher");
  ASSERT_EQ(c.windows.size(), 1u);
  // The lookup is asserted before w is used, and the "Main" query shows that case matters.
  const WindowSettings* w = c.window("main");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(c.window("Main"), nullptr);
  EXPECT_EQ(w->url, "index.html");
  EXPECT_EQ(w->title, "brackenhue");
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(w->size, (LogicalSize{980, 740}));
  EXPECT_EQ(w->min_size, (LogicalSize{760, 560}));
  EXPECT_FALSE(w->max_size);
  EXPECT_EQ(w->theme, WindowTheme::kDark);
  EXPECT_EQ(w->background_color, (Rgba{12, 15, 14, 255}));
}

TEST(ShellConfig, PolicyAllowsOnlyTheLaunchersOwnFiles) {
  ShellConfig c = launcher_shell_config();
  EXPECT_EQ(c.content_security_policy,
            "default-src 'self'; img-src 'self' data:; style-src 'self'; font-src 'self'; "
            "script-src 'self'; connect-src 'none'");
  EXPECT_EQ(c.frontend_dist, "../ui");
}

TEST(ShellConfig, UpdaterSettingsAreTheReleaseSettings) {
  ShellConfig c = launcher_shell_config();
  ASSERT_EQ(c.updater.endpoints.size(), 1u);
  const std::string& url = c.updater.endpoints[0];
  // Searching backwards from position 0 can only match at the start, so this is a prefix test. The
  // host between prefix and path is left unchecked.
  EXPECT_EQ(url.rfind("https://", 0), 0u);
  EXPECT_EQ(url.substr(url.size() - std::string("/launcher/latest.json").size()),
            "/launcher/latest.json");
  EXPECT_EQ(c.updater.windows_install_mode, "passive");
  // A key is 152 Base64 characters, or nothing (no launcher updates).
  EXPECT_TRUE(c.updater.pubkey.empty() || c.updater.pubkey.size() == 152u);
  ASSERT_EQ(c.plugins.size(), 1u);
  // Ensures that the plugin text and the typed settings still agree.
  EXPECT_EQ(c.plugins.at("updater"), c.updater.to_json());
}

TEST(UpdaterSettings, WritesItsJsonObject) {
  UpdaterSettings u{{"https://h.example/launcher/latest.json"}, "a\"b\\c\n", "passive"};
  EXPECT_EQ(u.to_json(),
            "{\"endpoints\":[\"https://h.example/launcher/latest.json\"],"
            "\"pubkey\":\"a\\\"b\\\\c\\n\",\"windows\":{\"installMode\":\"passive\"}}");
}

TEST(JsonQuote, EscapesControlCharacters) {
  EXPECT_EQ(json_quote(std::string("x\x01y\tz", 5)), "\"x\\u0001y\\tz\"");
}

}  // namespace
}  // namespace launcher
