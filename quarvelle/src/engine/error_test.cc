/*
 * Pins the exact wording of the engine's errors, the phase names and the way errors travel through
 * Result and its macros. Tables pair an error with its expected kind, player text and debug form,
 * so a change of wording fails here. Three small functions at the end chain fallible calls to show
 * that an error reaches the outermost caller unchanged.
 */
#include "quarvelle/src/engine/error.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "quarvelle/src/engine/progress.h"

namespace quarvelle {
namespace {

// One row: the error as built by its factory and what its accessors must answer.
struct TextCase {
  const char* name;
  UpdateError error;
  ErrorKind kind;
  std::string text;
  std::string debug;
};

TEST(UpdateErrorTest, TextsAndDebugForms) {
  // The Io rows rely on Linux numbers and English system messages: ENOENT is 2 and EACCES is 13.
  // The UINT64_MAX row would show a negative or shortened number if a size passed through a signed
  // or narrower type.
  const TextCase cases[] = {
      {"io", UpdateError::io(ENOENT), ErrorKind::kIo, "No such file or directory (os error 2)",
       "Io(Os { code: 2, message: \"No such file or directory (os error 2)\" })"},
      {"io with text", UpdateError::io_with_text(EACCES, "a -> b: Permission denied (os error 13)"),
       ErrorKind::kIo, "a -> b: Permission denied (os error 13)",
       "Io(Os { code: 13, message: \"a -> b: Permission denied (os error 13)\" })"},
      {"not found", UpdateError::not_found("ue5/x.json"), ErrorKind::kNotFound,
       "ue5/x.json is not in the store", "NotFound { key: \"ue5/x.json\" }"},
      {"http", UpdateError::http("k", "HTTP 500 Internal Server Error"), ErrorKind::kHttp,
       "download failed for k: HTTP 500 Internal Server Error",
       "Http { key: \"k\", reason: \"HTTP 500 Internal Server Error\" }"},
      {"untrusted", UpdateError::untrusted("bad \"sig\""), ErrorKind::kUntrusted,
       "the update is not trustworthy: bad \"sig\"", "Untrusted(\"bad \\\"sig\\\"\")"},
      {"malformed", UpdateError::malformed("public key: not 32 bytes"), ErrorKind::kMalformed,
       "the build data is malformed: public key: not 32 bytes",
       "Malformed(\"public key: not 32 bytes\")"},
      {"refused", UpdateError::refused("nothing is installed here"), ErrorKind::kRefused,
       "nothing is installed here", "Refused(\"nothing is installed here\")"},
      {"no space", UpdateError::no_space(1234567890123, 0), ErrorKind::kNoSpace,
       "not enough free space: 1234567890123 bytes needed, 0 available",
       "NoSpace { need: 1234567890123, free: 0 }"},
      {"no space max", UpdateError::no_space(UINT64_MAX, UINT64_MAX - 1), ErrorKind::kNoSpace,
       "not enough free space: 18446744073709551615 bytes needed, 18446744073709551614 available",
       "NoSpace { need: 18446744073709551615, free: 18446744073709551614 }"},
      {"removed one", UpdateError::removed({"a/b.pak"}), ErrorKind::kRemoved,
       "another program, often antivirus, removed a/b.pak after the launcher wrote it: allow "
       "brackenhue there, then update again or Repair",
       "Removed([\"a/b.pak\"])"},
      {"cancelled", UpdateError::cancelled(), ErrorKind::kCancelled, "stopped", "Cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// Covers both sides of the limit: three names stand alone, a fourth turns into "and 1 more", and
// seven give "and 4 more".
TEST(UpdateErrorTest, RemovedListNamesAtMostThree) {
  const struct {
    std::vector<std::string> paths;
    std::string list;
  } cases[] = {
      {{"a"}, "a"},
      {{"a", "b", "c"}, "a, b, c"},
      {{"a", "b", "c", "d"}, "a, b, c and 1 more"},
      {{"a", "b", "c", "d", "e", "f", "g"}, "a, b, c and 4 more"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(removed_list_text(c.paths), c.list);
    // The same list must appear inside the full message, so text() and the helper cannot drift
    // apart.
    EXPECT_EQ(UpdateError::removed(c.paths).text(),
              "another program, often antivirus, removed " + c.list +
                  " after the launcher wrote it: allow brackenhue there, then update again or "
                  "Repair");
  }
}

// Checks only the end of one text and the start of the other, the parts that do not depend on the
// key or reason.
TEST(UpdateErrorTest, PageRecognisesNotFoundAndHttpByWording) {
  EXPECT_TRUE(UpdateError::not_found("k").text().ends_with(" is not in the store"));
  EXPECT_TRUE(UpdateError::http("k", "r").text().starts_with("download failed"));
}

TEST(ProgressTest, PhaseNamesInOrder) {
  EXPECT_STREQ(phase_name(Phase::kDownloading), "downloading");
  EXPECT_STREQ(phase_name(Phase::kAssembling), "assembling");
  EXPECT_STREQ(phase_name(Phase::kCommitting), "committing");
  EXPECT_STREQ(phase_name(Phase::kVerifying), "verifying");
  EXPECT_STREQ(phase_name(Phase::kRemoving), "removing");
  // Fixes the number of the last phase.
  EXPECT_EQ(static_cast<int>(Phase::kRemoving), 4);
}

// Both returns convert implicitly, an error to a failed Result and an int to a successful one.
Result<int> half(int v) {
  if (v % 2) return UpdateError::malformed("odd");
  return v / 2;
}

Result<int> quarter(int v) {
  // Leaves quarter with the error if half fails, otherwise binds the value to h.
  QV_ASSIGN_OR_RETURN(int h, half(v));
  return half(h);
}

Status check_even(int v) {
  // Drops the value and passes on only an error, so a Result<int> can be tried inside a function
  // that returns Status.
  QV_TRY(half(v));
  return {};
}

TEST(ResultTest, PropagatesErrors) {
  EXPECT_EQ(*quarter(8), 2);
  EXPECT_EQ(quarter(6).error().text(), "the build data is malformed: odd");
  EXPECT_TRUE(check_even(4).ok());
  EXPECT_EQ(check_even(3).error().kind(), ErrorKind::kMalformed);
}

}  // namespace
}  // namespace quarvelle
