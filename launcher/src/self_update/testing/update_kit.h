// Test support for the self-update: signing keys and signatures made by
// Debian's minisign at test time (so every signature the launcher checks in
// a test was made by a tool that is not ours), packages written with
// libarchive, hostile ones included, and an HTTPS server on 127.0.0.1.
//
// Thread: use from the test's thread; minisign runs as a child process.
#ifndef LAUNCHER_SELFUPDATE_TESTING_UPDATE_KIT_H_
#define LAUNCHER_SELFUPDATE_TESTING_UPDATE_KIT_H_

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarvelle/testing/fs_fixture.h"

namespace launcher::testing {

// A minisign key pair without a password, in a folder of its own.
class MinisignKey {
 public:
  MinisignKey();

  // The configured form: Base64 of the public-key file.
  std::string pubkey() const;
  // The feed's form: Base64 of the .minisig file minisign writes for
  // `file`; `legacy` signs the bytes themselves instead of their hash.
  std::string sign(const std::filesystem::path& file, bool legacy = false) const;

  const std::filesystem::path& public_key_file() const { return pub_; }
  const std::filesystem::path& secret_key_file() const { return sec_; }

 private:
  quarvelle::testing::TempDir dir_;
  std::filesystem::path pub_;
  std::filesystem::path sec_;
};

// An HTTPS server on 127.0.0.1 whose certificate (for 127.0.0.1) openssl
// makes at test time. It answers each path with what the test set for it,
// a redirect or a body, and every other path with 404.
//
// Thread: the server runs on a thread of its own; the answers are guarded
// inside, so they may be set while it runs.
class TlsTestServer {
 public:
  TlsTestServer();
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  // "https://127.0.0.1:{port}", without a trailing "/".
  std::string url() const;
  // The certificate in PEM form, for the client to trust.
  const std::filesystem::path& certificate() const;

  // `path` answers 302 with the header Location `location`.
  void redirect(const std::string& path, const std::string& location);
  // `path` answers 200 with `body`.
  void serve(const std::string& path, std::string body);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// How a program run by run_program ended: its exit status (-1 when it was
// killed by a signal or could not be started) and what it wrote.
struct ProgramRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] an absolute path) with no shell, stdin from
// /dev/null, and `env` as its whole environment (none: this process's), and
// waits for it. A program that cannot be started fails the test.
ProgramRun run_program(const std::vector<std::string>& argv,
                       const std::optional<std::vector<std::string>>& env = std::nullopt);

// run_program, failing the test unless the program exits 0. Answers its
// standard output.
std::string run_tool(const std::vector<std::string>& argv);

// One entry of a package.
struct PackageEntry {
  enum class Type { kFile, kDir, kLink, kHardLink, kCharDevice, kFifo };
  Type type = Type::kFile;
  std::string path;
  std::string bytes;  // a file's content; a link's (or hard link's) target
  mode_t mode = 0644;

  static PackageEntry file(std::string path, std::string bytes, mode_t mode = 0644);
  static PackageEntry dir(std::string path);
  static PackageEntry link(std::string path, std::string target);
};

// Writes a gzip-compressed POSIX (pax) tar archive of `entries`, in order,
// names in UTF-8 as a publisher's tools write them.
void write_package(const std::filesystem::path& path, const std::vector<PackageEntry>& entries);

// The entries of a bundle under the top folder `top`: VERSION with
// `version`, the executable brackenhue with `executable` (mode 0755) and a
// licence text in a folder.
std::vector<PackageEntry> bundle_entries(const std::string& top, const std::string& version,
                                         const std::string& executable);

// The same bundle written as a folder at `dir`.
void write_bundle(const std::filesystem::path& dir, const std::string& version,
                  const std::string& executable);

// A shell script for a bundle's executable that writes its arguments, one
// a line, to `marker` and exits 0.
std::string marker_script(const std::filesystem::path& marker);

// A shell script for a bundle's executable that becomes `ls -l` of its own
// open descriptors, written to `marker`.
std::string descriptor_script(const std::filesystem::path& marker);

// The open descriptors that descriptor_script wrote to `marker`: each
// number with what it refers to.
std::map<int, std::string> listed_descriptors(const std::filesystem::path& marker);

}  // namespace launcher::testing

#endif  // LAUNCHER_SELFUPDATE_TESTING_UPDATE_KIT_H_
