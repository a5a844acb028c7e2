// Lists the screens of a real X server (Xvfb, see CMakeLists.txt). GDK 3
// finds monitors only through RandR outputs and Xvfb has one, so one
// screen is all a test server shows.
#include "launcher/src/display/screens_gdk.h"

// Before Xlib, whose macros (None, Bool) break GoogleTest's headers.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>

#include "launcher/src/shell/main_queue.h"

namespace launcher {
namespace {

struct CloseDisplay {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
struct FreeResources {
  void operator()(XRRScreenResources* r) const { XRRFreeScreenResources(r); }
};

// The X server's first output and its first mode, as RandR lists them.
struct ServerOutput {
  RROutput id = 0;
  PixelSize mode;
};

ServerOutput server_output() {
  std::unique_ptr<Display, CloseDisplay> d(XOpenDisplay(nullptr));
  if (!d) return {};
  std::unique_ptr<XRRScreenResources, FreeResources> res(
      XRRGetScreenResourcesCurrent(d.get(), DefaultRootWindow(d.get())));
  if (!res || res->noutput < 1 || res->nmode < 1) return {};
  return {res->outputs[0], {res->modes[0].width, res->modes[0].height}};
}

void init_gtk() {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under Xvfb";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
}

// The launcher's way: a worker asks the main thread through the shell's
// queue and waits for the list, while the main thread runs its loop.
std::vector<ScreenRecord> list_through_main_queue() {
  MainQueue queue;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::vector<ScreenRecord> got;
  std::thread worker([&] {
    // A loaded test machine can be slow to start the loop; the five-second
    // bound itself is tested on fakes.
    got = list_system_screens(
        [&](std::function<void()> task) {
          queue.post(std::move(task));
          return true;
        },
        std::chrono::seconds(60));
    queue.post([loop] { g_main_loop_quit(loop); });
  });
  g_main_loop_run(loop);
  worker.join();
  g_main_loop_unref(loop);
  return got;
}

// One monitor on the server's one output.
TEST(ScreensGdk, ListsTheOutputWithItsModes) {
  const ServerOutput output = server_output();
  ASSERT_NE(output.id, 0u) << "the X server has no RandR output";
  init_gtk();

  GdkScreenSource source;
  ASSERT_TRUE(source.on_main_thread());
  const auto screens = list_screens_on_main_thread(source);
  ASSERT_EQ(screens.size(), 1u);
  const ScreenRecord& s = screens[0];
  EXPECT_EQ(s.id, std::to_string(output.id));
  EXPECT_EQ(s.index, 0);
  EXPECT_TRUE(s.primary);
  EXPECT_EQ(s.pixel_size, (PixelSize{1920, 1080}));
  // No desktop bars under Xvfb: the work area is at most the whole screen.
  EXPECT_LE(s.visible_size.width, 1920u);
  EXPECT_LE(s.visible_size.height, 1080u);
  EXPECT_GT(s.visible_size.width, 0u);
  EXPECT_FALSE(s.name.empty());
  ASSERT_FALSE(s.modes.empty());
  EXPECT_EQ(s.modes[0], output.mode);
  EXPECT_EQ(fullscreen_sizes(s).front(), (PixelSize{1920, 1080}));

  EXPECT_EQ(list_through_main_queue(), screens);

  std::vector<ScreenRecord> off_main = {ScreenRecord{}};
  std::thread([&] {
    GdkScreenSource other;
    off_main = list_screens_on_main_thread(other);
  }).join();
  EXPECT_TRUE(off_main.empty());
}

}  // namespace
}  // namespace launcher
