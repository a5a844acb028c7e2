/*
 * Pins down the part of the shell commands that needs no window: which keys are refused, the exact
 * JSON text of answers, the pixel and monitor arithmetic, theme detection, and how arguments are
 * read. The functions are called directly with literal inputs, without a display. Argument tests
 * build their input through one helper that parses JSON text under a chosen command key, and that
 * key then reappears in the error messages.
 */
#include "launcher/src/shell/shell_answers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>

#include "launcher/src/assets/page_assets.h"
#include "launcher/src/config/command_allow_list.h"

namespace launcher {
namespace {

// EXPECT is used because ASSERT returns without a value and so compiles only in functions
// returning void.
CommandArgs args_of(std::string_view key, std::string_view json) {
  auto args = CommandArgs::parse(key, json);
  EXPECT_TRUE(args.ok()) << json;
  return std::move(args).value();
}

// Every granted key is either answered by one of the shell's facilities
// or refused with a text that names it; nothing falls through to a bare
// "not available".
TEST(ShellAnswers, EveryGrantedCommandHasAnAnswerOrARefusal) {
  const std::set<std::string_view> kAnswered = {"app",  "dialog",  "event",
                                                "path", "webview", "window"};
  const std::set<std::string_view> kUnavailable = {"image", "menu", "resources", "tray"};
  // Collects the refused keys so that their number can be compared with 5 + 22 + 1 + 12 + 4 = 44.
  // A newly granted key that is refused changes the sum and must be added there.
  std::set<std::string> refused;
  const CommandAllowList list = CommandAllowList::launcher_default();
  for (const auto& [key, grants] : list.entries()) {
    std::optional<ShellCommandKey> k = split_shell_command(key);
    ASSERT_TRUE(k) << key;
    std::optional<std::string> refusal = unavailable_refusal(key);
    if (kUnavailable.count(k->facility)) {
      ASSERT_TRUE(refusal) << key;
    } else {
      // A key outside the refused facilities must belong to a known one, so granting a command of
      // a new facility fails here until it is sorted into one of the two sets.
      EXPECT_TRUE(kAnswered.count(k->facility)) << key;
    }
    if (refusal) {
      EXPECT_EQ(refusal->rfind("command " + key + " is not available: ", 0), 0u) << *refusal;
      EXPECT_NE(refusal->find("on Linux"), std::string::npos) << *refusal;
      refused.insert(key);
    }
  }
  // Besides the four facilities: the application's event listeners and the
  // mobile-only window queries.
  EXPECT_EQ(refused.size(), 5u + 22u + 1u + 12u + 4u);
  for (const char* key : {"plugin:app|register_listener", "plugin:app|remove_listener",
                          "plugin:window|activity_name", "plugin:window|scene_identifier"}) {
    EXPECT_TRUE(refused.count(key)) << key;
  }
  // Getters are answered.
  for (const char* key : {"plugin:window|title", "plugin:app|name", "plugin:menu"}) {
    // "plugin:menu" has no "|command" part, so it gets no refusal although the menu facility is
    // unavailable.
    EXPECT_FALSE(unavailable_refusal(key)) << key;
  }
}

TEST(ShellAnswers, SplitsCommandKeys) {
  auto k = split_shell_command("plugin:window|inner_size");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->facility, "window");
  EXPECT_EQ(k->command, "inner_size");
  // A key needs the lower-case "plugin:" prefix and a "|" after the facility; these three each
  // miss one of them.
  EXPECT_FALSE(split_shell_command("status"));
  EXPECT_FALSE(split_shell_command("plugin:window"));
  EXPECT_FALSE(split_shell_command("Plugin:window|title"));
}

TEST(ShellAnswers, Shapes) {
  EXPECT_EQ(size_json({1960, 1480}), R"({"width":1960,"height":1480})");
  EXPECT_EQ(position_json({-1920, 40}), R"({"x":-1920,"y":40})");
  // Whole factors are written without a decimal point, and 1.1 must not show its binary rounding
  // error.
  EXPECT_EQ(scale_json(1), "1");
  EXPECT_EQ(scale_json(2), "2");
  EXPECT_EQ(scale_json(1.25), "1.25");
  EXPECT_EQ(scale_json(1.1), "1.1");
  // The fields are name, position, size, work-area position, work-area size and scale factor; the
  // JSON below puts size before position.
  MonitorInfo m{"Dell U2720Q", {-3840, 0}, {3840, 2160}, {-3840, 64}, {3840, 2096}, 2};
  const std::string kMonitor =
      R"({"name":"Dell U2720Q","size":{"width":3840,"height":2160},"position":{"x":-3840,"y":0},)"
      R"("workArea":{"position":{"x":-3840,"y":64},"size":{"width":3840,"height":2096}},)"
      R"("scaleFactor":2})";
  EXPECT_EQ(monitor_json(&m), kMonitor);
  EXPECT_EQ(monitor_json(nullptr), "null");
  EXPECT_EQ(monitors_json({}), "[]");
  EXPECT_EQ(monitors_json({m, m}), "[" + kMonitor + "," + kMonitor + "]");
  EXPECT_EQ(labels_json({"main"}), R"(["main"])");
  // The label serves as both web-view and window label, and a quote inside it must be escaped in
  // both places.
  EXPECT_EQ(webviews_json({"main", "a\"b"}),
            R"([{"label":"main","windowLabel":"main"},{"label":"a\"b","windowLabel":"a\"b"}])");
}

TEST(ShellAnswers, DevicePixels) {
  EXPECT_EQ(device_point(-10, 20, 2), (PixelPoint{-20, 40}));
  EXPECT_EQ(device_size(980, 740, 1), (PixelSize{980, 740}));
  EXPECT_EQ(device_size(980, 740, 2), (PixelSize{1960, 1480}));
  // Sizes below zero (a window not yet shown) and beyond 32 bits.
  EXPECT_EQ(device_size(-1, 5'000'000'000, 1), (PixelSize{0, 4294967295u}));
  // Doubling saturates instead of wrapping: INT64_MAX / 2 + 1 is 2^62, and twice that is one more
  // than INT64_MAX; the y value passes INT64_MIN in the same way.
  EXPECT_EQ(device_point(INT64_MAX / 2 + 1, INT64_MIN / 2 - 1, 2),
            (PixelPoint{INT64_MAX, INT64_MIN}));
}

TEST(ShellAnswers, MonitorAtPoint) {
  std::vector<MonitorInfo> monitors = {
      {"left", {-1920, 0}, {1920, 1080}, {}, {}, 1},
      {"main", {0, 0}, {2560, 1440}, {}, {}, 1},
  };
  struct Case {
    double x, y;
    const char* want;  // null: none
  };
  // Monitors include their left and top edges and exclude their right and bottom ones. So 2559.9
  // is still on "main" while 2560 is not, and -1920.5 is just left of "left". At x = -5 only
  // "left" could match, and its rows end at 1079, so y = 1080 finds nothing.
  const Case kCases[] = {
      {0, 0, "main"},       {-1, 0, "left"},        {-1920, 1079, "left"}, {-1920.5, 0, nullptr},
      {2559.9, 0, "main"},  {2560, 0, nullptr},     {100, 1440, nullptr},  {-5, 1080, nullptr},
      {1000, 1200, "main"}, {-1000, 1200, nullptr},
  };
  for (const Case& c : kCases) {
    const MonitorInfo* m = monitor_at_point(monitors, c.x, c.y);
    if (c.want) {
      ASSERT_TRUE(m) << c.x << "," << c.y;
      EXPECT_EQ(m->name, c.want) << c.x << "," << c.y;
    } else {
      EXPECT_FALSE(m) << c.x << "," << c.y;
    }
  }
  EXPECT_FALSE(monitor_at_point({}, 0, 0));
}

TEST(ShellAnswers, Theme) {
  EXPECT_EQ(theme_name(true, "Adwaita"), "dark");
  EXPECT_EQ(theme_name(false, "Adwaita"), "light");
  EXPECT_EQ(theme_name(false, "Adwaita-dark"), "dark");
  EXPECT_EQ(theme_name(false, "Adwaita:dark"), "dark");
  EXPECT_EQ(theme_name(false, "Yaru-Dark"), "dark");
  // Only an ending "-dark" or ":dark", in either case, marks a dark theme; the word at the start
  // or on its own does not. The preference flag wins over the name, as the first check shows.
  EXPECT_EQ(theme_name(false, "Darkness"), "light");
  EXPECT_EQ(theme_name(false, "dark"), "light");
  EXPECT_EQ(theme_name(false, ""), "light");
}

TEST(ShellAnswers, AppGetters) {
  auto ctx = build_app_context(page_asset_table());
  ASSERT_TRUE(ctx.ok()) << ctx.error();
  const std::pair<std::string_view, std::string_view> kCases[] = {
      {"name", R"("brackenhue Launcher")"},
      {"version", R"("0.2.1")"},
      {"identifier", R"("com.brackenhue.launcher")"},
      {"shell_version", R"("2.44.1")"},
      {"bundle_type", "null"},
      {"supports_multiple_windows", "true"},
  };
  for (const auto& [command, want] : kCases) {
    std::optional<std::string> got = app_answer(command, *ctx, "2.44.1");
    ASSERT_TRUE(got) << command;
    // Answers are JSON text, so names carry their quotes while null and true stand bare.
    EXPECT_EQ(*got, want) << command;
  }
  // An empty result means the command is no application getter, and leaves the refusal to the
  // caller.
  EXPECT_FALSE(app_answer("exit", *ctx, ""));
  EXPECT_FALSE(app_answer("register_listener", *ctx, ""));
}

TEST(ShellAnswers, CommandArgs) {
  // Valid JSON is not enough: the arguments must be an object, so a list is refused.
  EXPECT_FALSE(CommandArgs::parse("plugin:path|join", "[1]").ok());
  auto bad = CommandArgs::parse("plugin:path|join", "{");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind("command plugin:path|join: arguments are not JSON: ", 0), 0u);

  CommandArgs a = args_of("plugin:x|y", R"({"t":"é","n":-1.5e2,"l":["a","b"],"z":null,"i":1})");
  EXPECT_EQ(*a.text("t"), "é");
  EXPECT_EQ(*a.number("n"), -150);
  EXPECT_EQ(*a.texts("l"), (std::vector<std::string>{"a", "b"}));
  // For an optional text, null and a missing member mean the same, but a member of another type is
  // still an error, as `i` shows below.
  EXPECT_EQ(*a.optional_text("z"), std::nullopt);
  EXPECT_EQ(*a.optional_text("absent"), std::nullopt);
  EXPECT_EQ(*a.optional_text("t"), "é");
  EXPECT_EQ(a.text("i").error(), "command plugin:x|y: `i` must be a text");
  EXPECT_EQ(a.text("absent").error(), "command plugin:x|y: `absent` must be a text");
  EXPECT_FALSE(a.optional_text("i").ok());
  EXPECT_EQ(a.texts("t").error(), "command plugin:x|y: `t` must be a list of texts");
  EXPECT_FALSE(args_of("k", R"({"l":["a",1]})").texts("l").ok());
  EXPECT_EQ(a.number("t").error(), "command plugin:x|y: `t` must be a number");
  // 1e999 is well-formed JSON but too large for a double, so the number is refused rather than
  // read as infinity.
  EXPECT_FALSE(args_of("k", R"({"n":1e999})").number("n").ok());
}

TEST(ShellAnswers, EventNames) {
  for (const char* good : {"job", "job-done", "a/b:c_d-9", "X"}) {
    EXPECT_TRUE(valid_event_name(good)) << good;
  }
  // Refused are the empty name, a space, a dot, a non-ASCII letter, a line break, and 257
  // characters, one more than the limit accepted below.
  for (const std::string& bad :
       std::vector<std::string>{"", "a b", "a.b", "é", "a\nb", std::string(257, 'a')}) {
    EXPECT_FALSE(valid_event_name(bad)) << bad;
  }
  EXPECT_TRUE(valid_event_name(std::string(256, 'a')));
}

TEST(ShellAnswers, EmitArguments) {
  auto e = parse_emit(args_of("plugin:event|emit", R"({"event":"ping","payload":{"a":[1,"x"]}})"),
                      false);
  ASSERT_TRUE(e.ok()) << e.error();
  EXPECT_EQ(e->target, std::nullopt);
  EXPECT_EQ(e->event, "ping");
  EXPECT_EQ(e->payload_json, R"({"a":[1,"x"]})");

  // Without a payload the event carries JSON null.
  e = parse_emit(args_of("plugin:event|emit_to", R"({"target":"main","event":"ping"})"), true);
  ASSERT_TRUE(e.ok()) << e.error();
  EXPECT_EQ(e->target, "main");
  EXPECT_EQ(e->payload_json, "null");

  struct Refused {
    const char* json;
    bool to_target;
    const char* text;
  };
  const Refused kRefused[] = {
      {R"({"payload":1})", false, "`event` must be a text"},
      {R"({"event":"a b"})", false, "event names are 1 to 256 of"},
      {R"({"event":"ping"})", true, "`target` must be a text"},
      {R"({"event":"ping","target":7})", true, "`target` must be a text"},
  };
  for (const Refused& r : kRefused) {
    // The key is "emit" in every case, so it is the boolean, not the key, that makes `target`
    // required.
    auto got = parse_emit(args_of("plugin:event|emit", r.json), r.to_target);
    ASSERT_FALSE(got.ok()) << r.json;
    EXPECT_NE(got.error().find(r.text), std::string::npos) << got.error();
    EXPECT_EQ(got.error().rfind("command plugin:event|emit: ", 0), 0u) << got.error();
  }
  EXPECT_EQ(*parse_event_name(args_of("k", R"({"event":"job-done","id":3})")), "job-done");
  EXPECT_FALSE(parse_event_name(args_of("k", R"({"event":""})")).ok());
}

}  // namespace
}  // namespace launcher
