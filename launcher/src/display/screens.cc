/*
 * Turns raw screen reports into records, carries such a list from the main thread to a waiting
 * worker, and picks the size a window mode gets. A stored choice passes through find_choice_screen
 * and then size_for_mode, which draws on fullscreen_sizes or window_sizes. The threads share just
 * the HandOver of one list_screens call, owned jointly by the caller and the queued task, so
 * either may finish first.
 */
#include "launcher/src/display/screens.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace launcher {

// Grouped by shape: eight sizes at or near 16:9, seven at 16:10, three ultra-wide. The order does
// not matter to window_sizes, which sorts its result.
const std::array<PixelSize, 18> kStandardWindowSizes = {{
    {1280, 720},
    {1366, 768},
    {1600, 900},
    {1920, 1080},
    {2560, 1440},
    {3200, 1800},
    {3840, 2160},
    {5120, 2880},
    {1280, 800},
    {1440, 900},
    {1680, 1050},
    {1920, 1200},
    {2560, 1600},
    {2880, 1800},
    {3840, 2400},
    {2560, 1080},
    {3440, 1440},
    {5120, 2160},
}};

uint32_t round_to_pixels(double s) {
  // The negated test is what catches NaN; s <= 0 would let it through.
  if (!(s > 0)) return 0;  // negative, zero and NaN
  const double r = std::round(s);
  // Must come before the cast, because converting a double outside the target's range is
  // undefined. Infinity ends here too.
  if (r >= 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(r);
}

std::string screen_name(std::string_view manufacturer, std::string_view model) {
  std::string name(manufacturer);
  if (!model.empty()) {
    if (!name.empty()) name += ' ';
    name += model;
  }
  return name.empty() ? std::string("Screen") : name;
}

std::vector<ScreenRecord> screen_records(const std::vector<RawScreen>& raw) {
  std::vector<ScreenRecord> out;
  out.reserve(raw.size());
  // Repeats are counted by the names as the system gave them.
  std::map<std::string, uint32_t> seen;
  for (size_t i = 0; i < raw.size(); ++i) {
    const RawScreen& r = raw[i];
    ScreenRecord s;
    // Screens without a number all share "0", so find_choice_screen needs the index to tell them
    // apart.
    s.id = std::to_string(r.number.value_or(0));
    // Names A, A, B, A become A, A 2, B, A 3.
    const uint32_t count = ++seen[r.name];
    s.name = count >= 2 ? r.name + " " + std::to_string(count) : r.name;
    s.modes = r.modes;
    // A 1440x900 frame at scale 2 gives 2880x1800. The modes above are in device pixels already
    // and are not scaled.
    s.pixel_size = {round_to_pixels(r.scale * r.frame_width),
                    round_to_pixels(r.scale * r.frame_height)};
    s.visible_size = {round_to_pixels(r.scale * r.visible_width),
                      round_to_pixels(r.scale * r.visible_height)};
    s.index = static_cast<int32_t>(i);
    s.primary = i == 0;
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<ScreenRecord> list_screens_on_main_thread(ScreenSource& source) {
  if (!source.on_main_thread()) return {};
  return screen_records(source.screens());
}

namespace {

// The one-shot hand-over of a screen list from the main thread to the
// waiting worker.
struct HandOver {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;             // guarded by mu: a list was given or the task was dropped
  std::vector<ScreenRecord> list;  // guarded by mu
};

// Closes the hand-over when the task goes away, also when it was dropped
// unrun, so the worker stops waiting at once.
class Sender {
 public:
  explicit Sender(std::shared_ptr<HandOver> h) : h_(std::move(h)) {}
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  // After a task that ran, closed is already set and this changes nothing.
  ~Sender() { close({}); }
  void close(std::vector<ScreenRecord> list) {
    std::lock_guard<std::mutex> lock(h_->mu);
    // The first close wins, so the destructor's empty list cannot replace a real one.
    if (h_->closed) return;
    h_->closed = true;
    h_->list = std::move(list);
    h_->cv.notify_all();
  }

 private:
  std::shared_ptr<HandOver> h_;
};

}  // namespace

std::vector<ScreenRecord> list_screens(const RunOnMainThread& run_on_main,
                                       std::function<std::vector<ScreenRecord>()> list,
                                       std::chrono::milliseconds timeout) {
  // Taken before queuing, so time spent inside run_on_main counts against the timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto hand_over = std::make_shared<HandOver>();
  // Shared because std::function needs a copyable callable and Sender is not; the destructor runs
  // when the last copy of the task is gone.
  auto sender = std::make_shared<Sender>(hand_over);
  const bool queued = run_on_main([sender, list = std::move(list)] { sender->close(list()); });
  // If this reference stayed, a task dropped unrun would not destroy the Sender, and the wait
  // below would last the full timeout.
  sender.reset();  // only the task keeps it now
  if (!queued) return {};
  std::unique_lock<std::mutex> lock(hand_over->mu);
  // The predicate also covers a list delivered before the wait began, and spurious wake-ups.
  if (!hand_over->cv.wait_until(lock, deadline, [&] { return hand_over->closed; })) return {};
  // lock is declared after hand_over, so it unlocks before the last reference can free the mutex.
  return std::move(hand_over->list);
}

void sort_sizes_desc(std::vector<PixelSize>& sizes) {
  std::sort(sizes.begin(), sizes.end(), [](PixelSize a, PixelSize b) {
    // Widened first: 65536x65536 would wrap to 0 in 32 bits.
    const uint64_t area_a = uint64_t{a.width} * a.height;
    const uint64_t area_b = uint64_t{b.width} * b.height;
    if (area_a != area_b) return area_a > area_b;
    return a.width > b.width;
  });
  // std::unique drops only neighbours. For non-zero sizes, equal area and width mean equal height,
  // so the sort has put repeats side by side.
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
}

std::vector<PixelSize> window_sizes(PixelSize work_area) {
  std::vector<PixelSize> out;
  for (PixelSize s : kStandardWindowSizes) {
    if (s.width < work_area.width && s.height < work_area.height) out.push_back(s);
  }
  // A 1200x700 work area fits no standard size and gets 1000x583, rounded down.
  if (out.empty() && work_area.width > 0 && work_area.height > 0) {
    out.push_back({static_cast<uint32_t>(uint64_t{work_area.width} * 5 / 6),
                   static_cast<uint32_t>(uint64_t{work_area.height} * 5 / 6)});
  }
  sort_sizes_desc(out);
  return out;
}

std::vector<PixelSize> fullscreen_sizes(const ScreenRecord& screen) {
  const PixelSize native = screen.pixel_size;
  std::vector<PixelSize> out;
  for (PixelSize m : screen.modes) {
    // The minimum looks at the shorter and longer side, so a portrait 1080x1920 mode can pass, but
    // fitting the native size is checked width to width and height to height.
    if (m.width <= native.width && m.height <= native.height &&
        std::min(m.width, m.height) >= 720 && std::max(m.width, m.height) >= 1280) {
      out.push_back(m);
    }
  }
  // Added even when below the minimum, so the list is empty only if a native side is 0.
  if (native.width > 0 && native.height > 0) out.push_back(native);
  sort_sizes_desc(out);
  return out;
}

PixelSize size_for_mode(const ScreenRecord& screen, WindowMode mode, PixelSize requested) {
  switch (mode) {
    case WindowMode::kFullscreen: {
      const auto sizes = fullscreen_sizes(screen);
      if (std::find(sizes.begin(), sizes.end(), requested) != sizes.end()) return requested;
      return screen.pixel_size;
    }
    case WindowMode::kWindowed: {
      const PixelSize area = screen.visible_size;
      // Any size from 640x360 up to the whole work area is kept, not just the listed ones.
      if (requested.width >= 640 && requested.width <= area.width && requested.height >= 360 &&
          requested.height <= area.height) {
        return requested;
      }
      const auto sizes = window_sizes(area);
      // For a 1920x1080 work area this is 1680x1050, as 1920x1080 itself is not strictly smaller.
      return sizes.empty() ? area : sizes.front();
    }
    case WindowMode::kBorderless:
      break;
  }
  // Borderless covers the whole screen, whatever size was requested.
  return screen.pixel_size;
}

const ScreenRecord* find_choice_screen(const std::vector<ScreenRecord>& screens,
                                       const Choice& choice) {
  // The result points into screens, so it is valid only while that vector is unchanged.
  for (const ScreenRecord& s : screens) {
    if (s.id == choice.screen_id && s.index == choice.screen_index) return &s;
  }
  for (const ScreenRecord& s : screens) {
    if (s.id == choice.screen_id) return &s;
  }
  return nullptr;
}

quarvelle::Expected<Choice, std::string> resolve_display_choice(
    const std::vector<ScreenRecord>& screens, const Choice& choice) {
  const ScreenRecord* screen = find_choice_screen(screens, choice);
  if (screen == nullptr) return quarvelle::unexpected(std::string(kScreenGoneText));
  // A choice stored with index 1 comes back with index 0 if its screen is now first.
  return Choice{screen->id, screen->index, choice.mode,
                size_for_mode(*screen, choice.mode, choice.size)};
}

std::optional<Choice> pending_pick_now(const std::vector<ScreenRecord>& screens,
                                       const std::optional<Choice>& pending) {
  if (!pending) return std::nullopt;
  auto fitted = resolve_display_choice(screens, *pending);
  // The error text is dropped here; callers see just that no pick counts.
  if (!fitted.ok()) return std::nullopt;
  return std::move(fitted).value();
}

}  // namespace launcher
