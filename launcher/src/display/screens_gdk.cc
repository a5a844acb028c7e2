#include "launcher/src/display/screens_gdk.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>

namespace launcher {
namespace {

struct ScreenResourcesFree {
  void operator()(XRRScreenResources* p) const { XRRFreeScreenResources(p); }
};
struct OutputInfoFree {
  void operator()(XRROutputInfo* p) const { XRRFreeOutputInfo(p); }
};
struct CrtcInfoFree {
  void operator()(XRRCrtcInfo* p) const { XRRFreeCrtcInfo(p); }
};
using ScreenResourcesPtr = std::unique_ptr<XRRScreenResources, ScreenResourcesFree>;
using OutputInfoPtr = std::unique_ptr<XRROutputInfo, OutputInfoFree>;
using CrtcInfoPtr = std::unique_ptr<XRRCrtcInfo, CrtcInfoFree>;

// The X side of one listing: the RandR screen resources, when the display
// is X11 and its RandR is 1.3 or later (XRRGetScreenResourcesCurrent).
class RandrModes {
 public:
  explicit RandrModes(GdkDisplay* display) : display_(display) {
    if (!GDK_IS_X11_DISPLAY(display)) return;
    xdisplay_ = gdk_x11_display_get_xdisplay(display);
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XRRQueryExtension(xdisplay_, &event_base, &error_base) ||
        !XRRQueryVersion(xdisplay_, &major, &minor) || (major == 1 && minor < 3) || major < 1) {
      return;
    }
    gdk_x11_display_error_trap_push(display_);
    resources_.reset(XRRGetScreenResourcesCurrent(xdisplay_, DefaultRootWindow(xdisplay_)));
    gdk_x11_display_error_trap_pop_ignored(display_);
  }

  bool x11() const { return xdisplay_ != nullptr; }

  // The monitor's RandR output, 0 when it has none.
  RROutput output_of(GdkMonitor* monitor) const {
    if (!x11() || !GDK_IS_X11_MONITOR(monitor)) return 0;
    return gdk_x11_monitor_get_output(monitor);
  }

  // The output's modes in the server's order, turned as its CRTC turns
  // the picture; empty for an unknown output.
  std::vector<PixelSize> modes_of(RROutput output) const {
    std::vector<PixelSize> out;
    if (!resources_ || output == 0) return out;
    // A stale output id must not reach Xlib's default error handler,
    // which ends the program.
    gdk_x11_display_error_trap_push(display_);
    OutputInfoPtr info(XRRGetOutputInfo(xdisplay_, resources_.get(), output));
    bool turned = false;
    if (info && info->crtc != 0) {
      CrtcInfoPtr crtc(XRRGetCrtcInfo(xdisplay_, resources_.get(), info->crtc));
      turned = crtc && (crtc->rotation & (RR_Rotate_90 | RR_Rotate_270)) != 0;
    }
    gdk_x11_display_error_trap_pop_ignored(display_);
    if (!info) return out;
    out.reserve(static_cast<size_t>(info->nmode));
    for (int i = 0; i < info->nmode; ++i) {
      for (int j = 0; j < resources_->nmode; ++j) {
        const XRRModeInfo& m = resources_->modes[j];
        if (m.id != info->modes[i]) continue;
        out.push_back(turned ? PixelSize{m.height, m.width} : PixelSize{m.width, m.height});
        break;
      }
    }
    return out;
  }

 private:
  GdkDisplay* display_;
  Display* xdisplay_ = nullptr;
  ScreenResourcesPtr resources_;
};

std::string monitor_name(GdkMonitor* monitor) {
  const char* manufacturer = gdk_monitor_get_manufacturer(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  return screen_name(manufacturer ? manufacturer : "", model ? model : "");
}

}  // namespace

bool GdkScreenSource::on_main_thread() const { return ::gettid() == ::getpid(); }

std::vector<RawScreen> GdkScreenSource::screens() {
  std::vector<RawScreen> out;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return out;
  const RandrModes randr(display);

  const int count = gdk_display_get_n_monitors(display);
  if (count <= 0) return out;
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  // The primary monitor leads, as the rest of the launcher expects.
  std::vector<GdkMonitor*> monitors;
  monitors.reserve(static_cast<size_t>(count) + 1);
  if (primary != nullptr) monitors.push_back(primary);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    if (m != nullptr && m != primary) monitors.push_back(m);
  }

  out.reserve(monitors.size());
  for (GdkMonitor* m : monitors) {
    RawScreen s;
    GdkRectangle frame{}, work{};
    gdk_monitor_get_geometry(m, &frame);
    gdk_monitor_get_workarea(m, &work);
    s.scale = gdk_monitor_get_scale_factor(m);
    s.frame_width = frame.width;
    s.frame_height = frame.height;
    s.visible_width = work.width;
    s.visible_height = work.height;
    s.name = monitor_name(m);
    const RROutput output = randr.output_of(m);
    // RandR output ids are X resource ids: 29 bits, so they fit.
    if (output != 0) s.number = static_cast<uint32_t>(output);
    s.modes = randr.modes_of(output);
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<ScreenRecord> list_system_screens(const RunOnMainThread& run_on_main,
                                              std::chrono::milliseconds timeout) {
  // On the main thread already (the game start): a task queued for it would
  // wait behind this very call.
  GdkScreenSource here;
  if (here.on_main_thread()) return list_screens_on_main_thread(here);
  return list_screens(
      run_on_main,
      [] {
        GdkScreenSource source;
        return list_screens_on_main_thread(source);
      },
      timeout);
}

}  // namespace launcher
