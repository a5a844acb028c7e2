#include "quarvelle/src/engine/http_transfer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "quarvelle/src/engine/fs_ops.h"
#include "quarvelle/src/format/escape.h"
#include "quarvelle/testing/http_test_server.h"

namespace quarvelle {
namespace {

using std::chrono::milliseconds;
using testkit::HttpTestServer;
using testkit::Reply;

class HttpTransferTest : public ::testing::Test {
 protected:
  HttpTransferTest() { EXPECT_EQ(curl_global_setup(), CURLE_OK); }

  // Runs one GET of `path` on the test server and answers libcurl's code.
  CURLcode get(const std::string& path) {
    HttpGet g;
    g.url = server_.url() + path;
    g.user_agent = "test";
    g.connect_timeout = milliseconds(30000);
    EXPECT_EQ(prepare_get(easy_.get(), g, t_, errbuf_), CURLE_OK);
    t_.reset();
    return curl_easy_perform(easy_.get());
  }

  HttpTestServer server_;
  CurlEasyPtr easy_{curl_easy_init()};
  HttpTransfer t_;
  char errbuf_[CURL_ERROR_SIZE] = {};
};

// A line that trickles a byte every 20 ms never stalls, but it would take
// minutes for a small object: the floor ends the attempt once a whole window
// has passed below it.
TEST_F(HttpTransferTest, TricklingAnswerEndsBelowTheLowSpeedFloor) {
  server_.script("/k", Reply::generated(100000).trickled(milliseconds(20)));
  t_.cap = 1 << 20;
  t_.stall_timeout = std::chrono::hours(10);  // only the floor may end it
  t_.clock = testkit::fast_clock();
  EXPECT_NE(get("/k"), CURLE_OK);
  EXPECT_EQ(t_.stop, HttpStop::kTooSlow);
  EXPECT_GT(t_.body.size(), 0u) << "the answer had begun to arrive";
  EXPECT_EQ(stop_text(t_), "less than 4096 bytes per second arrived for 60 s");
}

// Without a floor the same line is only bounded by the stall bound, which a
// moving answer never reaches.
TEST_F(HttpTransferTest, ZeroLimitTurnsTheFloorOff) {
  server_.script("/k", Reply::generated(20).trickled(milliseconds(20)));
  t_.cap = 1 << 20;
  t_.stall_timeout = std::chrono::hours(10);
  t_.low_speed_limit = 0;
  t_.clock = testkit::fast_clock();
  EXPECT_EQ(get("/k"), CURLE_OK);
  EXPECT_EQ(t_.stop, HttpStop::kNone);
  EXPECT_EQ(t_.body, testkit::pattern_bytes(20));
}

// The flag is raised once the first bytes are in, while the server then
// keeps the connection open and silent for a minute: the exchange must end
// at libcurl's next call back, not at the stall bound.
TEST_F(HttpTransferTest, CancelEndsAnExchangeThatWaitsOnTheServer) {
  Reply stalls;
  stalls.generated_size = 1000;
  stalls.stall_after = 100;
  stalls.stall_for = milliseconds(600000);
  server_.script("/k", stalls);
  std::atomic<bool> cancel{false};
  t_.cap = 1 << 20;
  t_.cancel = &cancel;
  t_.sink = [&](std::string_view) {
    cancel = true;
    return true;
  };
  EXPECT_NE(get("/k"), CURLE_OK);
  EXPECT_EQ(t_.stop, HttpStop::kCancelled);
  EXPECT_EQ(stop_text(t_), "stopped");
}

TEST_F(HttpTransferTest, CancelSetBeforehandEndsTheExchangeBeforeAnAnswer) {
  Reply late = Reply::with_body("late");
  late.answer_delay = milliseconds(600000);
  server_.script("/k", late);
  std::atomic<bool> cancel{true};
  t_.cap = 1 << 20;
  t_.cancel = &cancel;
  EXPECT_NE(get("/k"), CURLE_OK);
  EXPECT_EQ(t_.stop, HttpStop::kCancelled);
  EXPECT_EQ(t_.status, 0);
}

// libcurl's text may carry a name from outside (a redirect's host), so it is
// cut; its usual texts, with a usual host, still read whole.
TEST_F(HttpTransferTest, LibcurlsTextReadsWholeUnlessAnOutsideNameMakesItLong) {
  // A port held by a socket that does not listen: connections are refused,
  // and no other program can take the port meanwhile.
  UniqueFd held(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(held.valid());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(held.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);
  HttpGet g;
  g.url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  g.user_agent = "test";
  ASSERT_EQ(prepare_get(easy_.get(), g, t_, errbuf_), CURLE_OK);
  const CURLcode refused = curl_easy_perform(easy_.get());
  ASSERT_EQ(refused, CURLE_COULDNT_CONNECT);
  const std::string text = transport_failure_text(refused, errbuf_);
  EXPECT_NE(text.find("Couldn't connect to server"), std::string::npos) << text;
  EXPECT_EQ(text.find(kCutMark), std::string::npos) << text;

  const std::string host = std::string(200, 'a') + ".invalid";
  const std::string unknown = "Could not resolve host: " + host;
  ASSERT_LT(unknown.size(), sizeof errbuf_);
  std::copy(unknown.begin(), unknown.end() + 1, errbuf_);
  EXPECT_EQ(transport_failure_text(CURLE_COULDNT_RESOLVE_HOST, errbuf_),
            unknown.substr(0, kShownMessageBytes) + std::string(kCutMark));
}

TEST(HttpStopTextTest, TextsOfTheStopsMadeInsideTheExchange) {
  HttpTransfer t;
  t.stall_timeout = milliseconds(1500);
  t.low_speed_limit = 100;
  t.low_speed_window = milliseconds(30000);
  const struct {
    HttpStop stop;
    const char* text;
  } cases[] = {
      {HttpStop::kStalled, "no data arrived for 1500 ms"},
      {HttpStop::kTooSlow, "less than 100 bytes per second arrived for 30 s"},
      {HttpStop::kCancelled, "stopped"},
      {HttpStop::kNoMemory, "not enough memory for the answer"},
      {HttpStop::kNone, ""},
      {HttpStop::kNotSuccess, ""},
      {HttpStop::kTooLarge, ""},
      {HttpStop::kSinkFailed, ""},
  };
  for (const auto& c : cases) {
    t.stop = c.stop;
    EXPECT_EQ(stop_text(t), c.text) << static_cast<int>(c.stop);
  }
}

}  // namespace
}  // namespace quarvelle
