/*
 * Exercises the single-instance hand-over with real lock files and Unix sockets, giving each
 * fixture test a fresh temporary folder. The test thread plays the first start; where delivery
 * matters, a second thread plays the later start or a raw client while run_loop() turns the main
 * context. The delivery callback stores the message and quits the loop, and the thread is joined
 * before its results are checked. The last test needs neither folder nor socket and checks the
 * message format alone.
 */
#include "launcher/src/shell/single_instance.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "launcher/src/main/testing/scoped_env.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/single-instance-test-XXXXXX";
    // mkdtemp writes the chosen name into tmpl and creates the folder with mode 0700, which
    // acquire() needs to accept it.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    folder_ = tmpl;
    loop_ = g_main_loop_new(nullptr, FALSE);
  }
  void TearDown() override {
    g_main_loop_unref(loop_);
    fs::remove_all(folder_);
  }

  // Runs the main loop until a callback quits it, or 10 seconds pass.
  void run_loop() {
    bool timed_out = false;
    // GLib takes a plain function pointer, so the lambda cannot capture; this struct carries its
    // state. It may live on the stack because the timer is gone before run_loop() returns.
    struct Ctx {
      GMainLoop* loop;
      bool* timed_out;
    } ctx{loop_, &timed_out};
    guint timer = g_timeout_add(
        10000,
        [](gpointer p) {
          auto* c = static_cast<Ctx*>(p);
          *c->timed_out = true;
          g_main_loop_quit(c->loop);
          return G_SOURCE_REMOVE;
        },
        &ctx);
    g_main_loop_run(loop_);
    // A timer that fired has already removed itself by returning G_SOURCE_REMOVE, so its id must
    // not be removed again.
    if (!timed_out) g_source_remove(timer);
  }

  // Sends raw bytes to the socket from a client, as another program could.
  void send_raw(const std::string& path, const std::string& bytes) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The copy has no length check: the paths used here take about 53 bytes, and sun_path holds
    // 108 on Linux.
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    (void)!send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // Ends the outgoing stream so the reader sees the end of the message, while this side can
    // still read.
    shutdown(fd, SHUT_WR);
    // Blocks until the listener replies or closes, so consecutive send_raw() calls are handled one
    // after another.
    char buf[8];
    (void)!read(fd, buf, sizeof buf);
    close(fd);
  }

  std::string folder_;
  GMainLoop* loop_ = nullptr;
};

TEST_F(SingleInstanceTest, SecondStartHandsOverAndTheFirstHearsIt) {
  auto first = SingleInstance::acquire("com.example.app", folder_, {});
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_NE(*first, nullptr);
  std::optional<HandOver> got;
  (*first)->listen([&](HandOver h) {
    got = std::move(h);
    g_main_loop_quit(loop_);
  });

  std::optional<bool> handed_over;
  // Runs on its own thread because the first start can answer only while this thread turns the
  // main loop.
  std::thread second([&] {
    auto r = SingleInstance::acquire("com.example.app", folder_, {{"--x", "y z"}, "/home/p"});
    handed_over = r.ok() && *r == nullptr;
  });
  run_loop();
  // The join also makes handed_over, written by the other thread, ready to read.
  second.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->args, (std::vector<std::string>{"--x", "y z"}));
  EXPECT_EQ(got->cwd, "/home/p");
  EXPECT_EQ(handed_over, true);

  // Another identifier is another launcher.
  auto other = SingleInstance::acquire("com.example.other", folder_, {});
  ASSERT_TRUE(other.ok());
  EXPECT_NE(*other, nullptr);
}

TEST_F(SingleInstanceTest, SocketIsPrivateAndRemovedAtTheEnd) {
  std::string path;
  {
    auto first = SingleInstance::acquire("com.example.app", folder_, {});
    ASSERT_TRUE(first.ok());
    path = (*first)->socket_path();
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Masks the group and other bits: mode 0600 gives 0, while 0644 would give 044 and fail.
    EXPECT_EQ(st.st_mode & 077, 0u);
  }
  EXPECT_FALSE(fs::exists(path));
  // The next start is a first start again.
  auto again = SingleInstance::acquire("com.example.app", folder_, {});
  ASSERT_TRUE(again.ok());
  EXPECT_NE(*again, nullptr);
}

// Whether a launcher runs is told by its lock in the default folder; the
// question leaves it free for the next start.
TEST_F(SingleInstanceTest, RunningTellsWhetherALauncherHoldsTheLock) {
  testing::ScopedEnv env;
  // With an empty folder argument, acquire() and running() both resolve to this folder, so they
  // look at the same lock.
  env.set("XDG_RUNTIME_DIR", folder_);
  auto running = [] {
    auto r = SingleInstance::running("com.example.app");
    return r.ok() ? std::string(*r ? "yes" : "no") : r.error();
  };
  EXPECT_EQ(running(), "no");  // no lock file yet
  {
    auto first = SingleInstance::acquire("com.example.app", "", {});
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_NE(*first, nullptr);
    EXPECT_EQ(running(), "yes");
  }
  EXPECT_EQ(running(), "no");
  auto again = SingleInstance::acquire("com.example.app", "", {});
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_NE(*again, nullptr);
}

TEST_F(SingleInstanceTest, StaleSocketOfADeadLauncherIsReplaced) {
  std::string path = folder_ + "/com.example.app.sock";
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);  // bound, never listening: what a crash leaves
  auto first = SingleInstance::acquire("com.example.app", folder_, {});
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_NE(*first, nullptr);
}

TEST_F(SingleInstanceTest, OversizedAndForeignMessagesAreDropped) {
  auto first = SingleInstance::acquire("com.example.app", folder_, {});
  ASSERT_TRUE(first.ok());
  std::vector<HandOver> got;
  (*first)->listen([&](HandOver h) {
    got.push_back(std::move(h));
    g_main_loop_quit(loop_);
  });
  std::string path = (*first)->socket_path();
  std::thread clients([&] {
    // The argument alone is 65536 bytes, so the header and folder push the message over the limit.
    send_raw(path, encode_hand_over({{std::string(kMaxHandOverBytes, 'a')}, "/"}));
    send_raw(path, "GET / HTTP/1.1\r\n\r\n");
    send_raw(path, std::string("brackenhue-hand-over/1\0/cwd", 27));  // not terminated
    // The only valid message goes last: its arrival ends the loop, and a count of one then shows
    // that the three before it were dropped.
    send_raw(path, encode_hand_over({{"last"}, "/ok"}));
  });
  run_loop();
  clients.join();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args, std::vector<std::string>{"last"});
}

TEST_F(SingleInstanceTest, RefusesAFolderOthersCanReach) {
  std::string open_folder = folder_ + "/open";
  ASSERT_EQ(mkdir(open_folder.c_str(), 0755), 0);
  // mkdir's mode is cut by the umask; under umask 077 the folder would come out as 0700 and be
  // rightly accepted, so the mode is set again.
  ASSERT_EQ(chmod(open_folder.c_str(), 0755), 0);
  EXPECT_FALSE(SingleInstance::acquire("com.example.app", open_folder, {}).ok());
  std::string link = folder_ + "/link";
  std::string target = folder_ + "/target";
  // The target is private itself, so the refusal can only come from the path being a link.
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_FALSE(SingleInstance::acquire("com.example.app", link, {}).ok());
  EXPECT_FALSE(SingleInstance::acquire("com.example.app", "relative/folder", {}).ok());
  EXPECT_FALSE(SingleInstance::acquire("../escape", folder_, {}).ok());
  // A missing folder is made, for this user alone.
  std::string fresh = folder_ + "/fresh";
  ASSERT_TRUE(SingleInstance::acquire("com.example.app", fresh, {}).ok());
  struct stat st;
  ASSERT_EQ(lstat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(HandOverMessage, RoundTripsAndRejectsOtherBytes) {
  // The empty middle argument shows that an empty string is kept and not taken for the end of the
  // list.
  HandOver h{{"a", "", "b c"}, "/w"};
  auto back = decode_hand_over(encode_hand_over(h));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->args, h.args);
  EXPECT_EQ(back->cwd, "/w");
  // In order: nothing at all, a wrong header, the 22-byte header with its terminator but no
  // folder, and a folder whose closing zero byte is missing. The explicit lengths keep the
  // embedded zero bytes, at which a plain C string would stop.
  for (const std::string& bad :
       {std::string(), std::string("x\0/\0", 4), std::string("brackenhue-hand-over/1\0", 23),
        std::string("brackenhue-hand-over/1\0/w", 25)}) {
    EXPECT_FALSE(decode_hand_over(bad).ok());
  }
}

}  // namespace
}  // namespace launcher
