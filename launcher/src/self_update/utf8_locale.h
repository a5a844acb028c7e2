// The C library's UTF-8 locale (C.UTF-8) for the calling thread while an
// object lives: libarchive converts an archive's names between UTF-8 and
// the locale's character set, which is ASCII in a program that never set a
// locale (the driver) or under LANG=C. Under this one, names pass as the
// bytes they are, whatever the process's locale.
//
// Thread: changes the calling thread's locale only (uselocale), and puts
// back the one it had when the object goes.
#ifndef LAUNCHER_SELFUPDATE_UTF8_LOCALE_H_
#define LAUNCHER_SELFUPDATE_UTF8_LOCALE_H_

#include <locale.h>

namespace launcher {

class ThreadUtf8Locale {
 public:
  ThreadUtf8Locale() : utf8_(newlocale(LC_ALL_MASK, "C.UTF-8", locale_t(0))) {
    if (utf8_) before_ = uselocale(utf8_);
  }
  ThreadUtf8Locale(const ThreadUtf8Locale&) = delete;
  ThreadUtf8Locale& operator=(const ThreadUtf8Locale&) = delete;
  ~ThreadUtf8Locale() {
    if (!utf8_) return;
    uselocale(before_);
    freelocale(utf8_);
  }
  // False when the C library has no C.UTF-8 (the thread's locale is then
  // unchanged).
  bool ok() const { return utf8_ != locale_t(0); }

 private:
  locale_t utf8_;
  locale_t before_ = locale_t(0);
};

}  // namespace launcher

#endif  // LAUNCHER_SELFUPDATE_UTF8_LOCALE_H_
