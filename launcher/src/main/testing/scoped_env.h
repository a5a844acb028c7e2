// Test support: environment variables set or removed for one test and put
// back as they were when the object goes away.
//
// Thread: the environment is process-wide; use it only while the test runs
// no other threads that read it.
#ifndef LAUNCHER_MAIN_TESTING_SCOPED_ENV_H_
#define LAUNCHER_MAIN_TESTING_SCOPED_ENV_H_

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace launcher::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    if (saved_.count(name)) return;
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }

  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace launcher::testing

#endif  // LAUNCHER_MAIN_TESTING_SCOPED_ENV_H_
