// The screens as GTK sees them: GDK's monitor list for the screens' sizes,
// work areas, scale factors and names, and XRandR for each screen's stable
// number (its RandR output id) and its display modes. The only part of the
// display code that talks to the window system.
//
// Thread: GdkScreenSource::screens() on the main thread (the process's
// first thread, which runs GTK); list_system_screens from any thread.
#ifndef LAUNCHER_DISPLAY_SCREENS_GDK_H_
#define LAUNCHER_DISPLAY_SCREENS_GDK_H_

#include <chrono>
#include <vector>

#include "launcher/src/display/screens.h"

namespace launcher {

// The default GDK display's monitors, the primary one first and the others
// in GDK's order. Off X11 (or without RandR 1.3) screens have no number and
// no modes. No display: no screens.
class GdkScreenSource : public ScreenSource {
 public:
  // True on the process's first thread.
  bool on_main_thread() const override;
  std::vector<RawScreen> screens() override;
};

// list_screens with the GDK source listed on the main thread through
// `run_on_main` (the shell's run_on_main); on the main thread itself, the
// GDK source listed at once.
std::vector<ScreenRecord> list_system_screens(
    const RunOnMainThread& run_on_main, std::chrono::milliseconds timeout = kListScreensTimeout);

}  // namespace launcher

#endif  // LAUNCHER_DISPLAY_SCREENS_GDK_H_
