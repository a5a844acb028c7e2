#include "launcher/src/self_update/testing/update_kit.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "launcher/src/self_update/utf8_locale.h"
#include "quarvelle/src/keys/base64.h"

namespace launcher::testing {
namespace {

namespace fs = std::filesystem;
using quarvelle::testing::file_text;

struct ArchiveWriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct ArchiveEntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

}  // namespace

// The declaration order matters: certificate and key are initialised from dir, so dir must stay
// above them. The port stays -1 until a bind is tried.
struct TlsTestServer::Impl {
  quarvelle::testing::TempDir dir;
  fs::path certificate = dir.path() / "cert.pem";
  fs::path key = dir.path() / "key.pem";
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = -1;

  std::mutex mu;
  std::map<std::string, std::pair<int, std::string>> answers;  // guarded by mu
};

TlsTestServer::TlsTestServer() : impl_(std::make_unique<Impl>()) {
  run_tool({OPENSSL_PATH, "req", "-x509", "-newkey", "ec", "-pkeyopt",
            "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
            "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", impl_->key.string(), "-out",
            impl_->certificate.string()});
  impl_->server =
      std::make_unique<httplib::SSLServer>(impl_->certificate.c_str(), impl_->key.c_str());
  if (!impl_->server->is_valid()) {
    ADD_FAILURE() << "TlsTestServer: the certificate made by openssl was not taken";
    return;
  }
  // The handler and the thread capture the Impl's address. It lives on the heap and the destructor
  // joins the thread before releasing it, so the pointer stays good for as long as they run.
  Impl* impl = impl_.get();
  // One handler takes every GET path, so answers can be added or replaced while the server runs. A
  // path with no entry gets 404; for a 302 entry the second string is the location, for others the
  // body.
  impl->server->Get(".*", [impl](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(impl->mu);
    auto it = impl->answers.find(req.path);
    if (it == impl->answers.end()) {
      res.status = 404;
    } else if (it->second.first == 302) {
      res.set_redirect(it->second.second, 302);
    } else {
      res.set_content(it->second.second, "application/octet-stream");
    }
  });
  // Binding happens before the thread starts, so the port picked by the system is known to url()
  // once the constructor returns.
  impl->port = impl->server->bind_to_any_port("127.0.0.1");
  if (impl->port <= 0) {
    ADD_FAILURE() << "TlsTestServer: cannot bind a port on 127.0.0.1";
    return;
  }
  impl->thread = std::thread([impl] { impl->server->listen_after_bind(); });
  // stop() only works on a running server.
  while (!impl->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TlsTestServer::~TlsTestServer() {
  // The thread is not joinable when the constructor returned early, and then there is nothing to
  // stop.
  if (impl_->thread.joinable()) {
    impl_->server->stop();
    impl_->thread.join();
  }
}

std::string TlsTestServer::url() const {
  return "https://127.0.0.1:" + std::to_string(impl_->port);
}

const fs::path& TlsTestServer::certificate() const { return impl_->certificate; }

void TlsTestServer::redirect(const std::string& path, const std::string& location) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->answers[path] = {302, location};
}

void TlsTestServer::serve(const std::string& path, std::string body) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->answers[path] = {200, std::move(body)};
}

// Output goes to files rather than pipes, so a program that writes a lot cannot block on a full
// pipe while this function waits for it to end.
ProgramRun run_program(const std::vector<std::string>& argv,
                       const std::optional<std::vector<std::string>>& env) {
  quarvelle::testing::TempDir io;
  const fs::path out = io.path() / "out";
  const fs::path err = io.path() / "err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int rc = 0;
  const pid_t pid = quarvelle::testing::spawn_program(argv, env, &actions, &rc);
  posix_spawn_file_actions_destroy(&actions);
  ProgramRun run;
  // With a start error there is no child to wait for, so the run is returned as
  // default-constructed.
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << rc;
    return run;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A program ended by a signal has no exit status and reports -1.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = file_text(out);
  run.err = file_text(err);
  return run;
}

// EXPECT_EQ records a failure but does not stop the caller, which still receives whatever was
// printed.
std::string run_tool(const std::vector<std::string>& argv) {
  ProgramRun run = run_program(argv);
  EXPECT_EQ(run.exit_code, 0) << argv[0] << " failed: " << run.err;
  return run.out;
}

MinisignKey::MinisignKey() : pub_(dir_.path() / "key.pub"), sec_(dir_.path() / "key.sec") {
  // -W makes a key without a password, since no one can type one: the tool's input is /dev/null.
  run_tool({MINISIGN_PATH, "-G", "-W", "-p", pub_.string(), "-s", sec_.string()});
}

// The whole public-key file is encoded, comment line included, which is the form
// SelfUpdater::build takes.
std::string MinisignKey::pubkey() const { return quarvelle::base64_encode(file_text(pub_)); }

// Every call writes the same last.minisig, so the text is read back before returning and earlier
// results are unaffected.
std::string MinisignKey::sign(const fs::path& file, bool legacy) const {
  const fs::path sig = dir_.path() / "last.minisig";
  std::vector<std::string> argv = {MINISIGN_PATH, "-S",          "-s", sec_.string(),
                                   "-m",          file.string(), "-x", sig.string()};
  if (legacy) argv.push_back("-l");
  run_tool(argv);
  return quarvelle::base64_encode(file_text(sig));
}

PackageEntry PackageEntry::file(std::string path, std::string bytes, mode_t mode) {
  return PackageEntry{Type::kFile, std::move(path), std::move(bytes), mode};
}
PackageEntry PackageEntry::dir(std::string path) {
  return PackageEntry{Type::kDir, std::move(path), "", 0755};
}
// For links, bytes holds the target instead of content.
PackageEntry PackageEntry::link(std::string path, std::string target) {
  return PackageEntry{Type::kLink, std::move(path), std::move(target), 0777};
}

// A failed ASSERT leaves this function only, so the caller carries on, possibly with a partial
// file at path.
void write_package(const fs::path& path, const std::vector<PackageEntry>& entries) {
  // A publisher's tools (GNU tar, Python's tarfile) write non-ASCII names
  // as UTF-8 in the pax headers; under the C locale libarchive would mark
  // them as raw bytes instead.
  ThreadUtf8Locale utf8;
  std::unique_ptr<archive, ArchiveWriteFree> a(archive_write_new());
  ASSERT_EQ(archive_write_add_filter_gzip(a.get()), ARCHIVE_OK);
  // No time in the gzip header: the same entries make the same bytes, so a
  // signature made for one write holds for the next.
  ASSERT_EQ(archive_write_set_filter_option(a.get(), "gzip", "timestamp", nullptr), ARCHIVE_OK);
  ASSERT_EQ(archive_write_set_format_pax_restricted(a.get()), ARCHIVE_OK);
  ASSERT_EQ(archive_write_open_filename(a.get(), path.c_str()), ARCHIVE_OK)
      << archive_error_string(a.get());
  for (const PackageEntry& p : entries) {
    std::unique_ptr<archive_entry, ArchiveEntryFree> e(archive_entry_new());
    archive_entry_set_pathname(e.get(), p.path.c_str());
    archive_entry_set_perm(e.get(), p.mode);
    // A fixed time keeps the tar headers equal between writes, as the gzip setting above does for
    // the outer header.
    archive_entry_set_mtime(e.get(), 1700000000, 0);
    switch (p.type) {
      case PackageEntry::Type::kFile:
        archive_entry_set_filetype(e.get(), AE_IFREG);
        // The tar header carries the size and precedes the data, so it must be set before
        // archive_write_header.
        archive_entry_set_size(e.get(), static_cast<la_int64_t>(p.bytes.size()));
        break;
      case PackageEntry::Type::kDir:
        archive_entry_set_filetype(e.get(), AE_IFDIR);
        break;
      case PackageEntry::Type::kLink:
        archive_entry_set_filetype(e.get(), AE_IFLNK);
        archive_entry_set_symlink(e.get(), p.bytes.c_str());
        break;
      case PackageEntry::Type::kHardLink:
        archive_entry_set_filetype(e.get(), AE_IFREG);
        archive_entry_set_hardlink(e.get(), p.bytes.c_str());
        break;
      case PackageEntry::Type::kCharDevice:
        archive_entry_set_filetype(e.get(), AE_IFCHR);
        archive_entry_set_rdevmajor(e.get(), 1);
        archive_entry_set_rdevminor(e.get(), 3);
        break;
      case PackageEntry::Type::kFifo:
        archive_entry_set_filetype(e.get(), AE_IFIFO);
        break;
    }
    ASSERT_EQ(archive_write_header(a.get(), e.get()), ARCHIVE_OK) << archive_error_string(a.get());
    if (p.type == PackageEntry::Type::kFile && !p.bytes.empty()) {
      ASSERT_EQ(archive_write_data(a.get(), p.bytes.data(), p.bytes.size()),
                static_cast<la_ssize_t>(p.bytes.size()));
    }
  }
  // Closing flushes the remaining data, and an error here would go unseen if left to the deleter.
  ASSERT_EQ(archive_write_close(a.get()), ARCHIVE_OK);
}

std::vector<PackageEntry> bundle_entries(const std::string& top, const std::string& version,
                                         const std::string& executable) {
  return {
      PackageEntry::dir(top + "/"),
      PackageEntry::file(top + "/brackenhue", executable, 0755),
      PackageEntry::file(top + "/VERSION", version + "\n"),
      PackageEntry::dir(top + "/licenses/"),
      PackageEntry::file(top + "/licenses/Jost-OFL.txt", "SIL Open Font License 1.1\n"),
  };
}

// Writes the same files as bundle_entries, but straight into dir, without a top folder.
void write_bundle(const fs::path& dir, const std::string& version, const std::string& executable) {
  quarvelle::testing::put_file(dir / "brackenhue", executable, 0755);
  quarvelle::testing::put_file(dir / "VERSION", version + "\n");
  quarvelle::testing::put_file(dir / "licenses" / "Jost-OFL.txt", "SIL Open Font License 1.1\n");
}

// The script writes each argument on its own line; started without arguments, it writes one empty
// line. The marker path stands in single quotes, so it must contain none.
std::string marker_script(const fs::path& marker) {
  return "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + marker.string() + "'\n";
}

// ls lists its own descriptors, so those the script inherited appear beside the ones ls opens
// itself.
std::string descriptor_script(const fs::path& marker) {
  return "#!/bin/sh\nexec /bin/ls -l /proc/self/fd > '" + marker.string() + "'\n";
}

std::map<int, std::string> listed_descriptors(const fs::path& marker) {
  std::map<int, std::string> out;
  std::string text = file_text(marker);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    // "lr-x------ 1 root root 64 Mar  6 12:00 3 -> /proc/123/fd"
    size_t arrow = line.find(" -> ");
    // Lines without an arrow, such as the total that ls prints first, describe no descriptor.
    if (arrow == std::string::npos) continue;
    // The search starts just before the arrow's own leading space and finds the space ahead of the
    // number. In the sample line that yields "3", and skipping the arrow's four characters yields
    // "/proc/123/fd", so out[3] becomes that path.
    size_t number = line.rfind(' ', arrow - 1);
    out[std::stoi(line.substr(number + 1, arrow - number - 1))] = line.substr(arrow + 4);
  }
  return out;
}

}  // namespace launcher::testing
