/*
 * Runs picked_paths_json over a table of picks, single and multiple, and compares either the JSON
 * or the refusal.
 */
#include "launcher/src/shell/picked_paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace launcher {
namespace {

// The rows with bad bytes differ in kind: a Latin-1 letter, a byte UTF-8 has no use for, an
// encoded surrogate and a sequence cut short. In the last row the valid "/a" does not save the
// pick.
TEST(PickedPaths, AnswersThePathsAsTextAndRefusesThoseThatAreNotUtf8) {
  struct Case {
    std::vector<std::string> paths;
    bool multiple;
    std::string answer;  // JSON, or the refusal
    bool ok;
  };
  const std::string refused(kPathNotUtf8Text);
  const Case cases[] = {
      {{}, false, "null", true},
      {{"/home/p/Games"}, false, R"("/home/p/Games")", true},
      {{"/home/p/Spiele \xc3\xa4 \"q\""}, false, "\"/home/p/Spiele \xc3\xa4 \\\"q\\\"\"", true},
      // U+FFFD itself is a valid name.
      {{"/home/p/\xef\xbf\xbd"}, false, "\"/home/p/\xef\xbf\xbd\"", true},
      {{"/home/p/caf\xe9"}, false, refused, false},       // Latin-1
      {{"/home/\xff/Games"}, false, refused, false},      // a folder above it
      {{"/home/p/\xed\xa0\x80"}, false, refused, false},  // a surrogate
      {{"/a", "/b"}, true, R"(["/a","/b"])", true},
      {{}, true, "[]", true},
      {{"/a", "/b\xc3"}, true, refused, false},
  };
  for (const Case& c : cases) {
    auto answer = picked_paths_json(c.paths, c.multiple);
    ASSERT_EQ(answer.ok(), c.ok) << c.answer;
    // Value and error are both strings, so one comparison serves both outcomes.
    EXPECT_EQ(answer.ok() ? answer.value() : answer.error(), c.answer);
  }
}

}  // namespace
}  // namespace launcher
