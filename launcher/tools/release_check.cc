/*
 * Turns a publisher's fields and notes into feed text, reads that text back into an offer, and
 * tries a package file against the offer. Control runs in that order: check_feed takes what
 * feed_text wrote, and check_package needs the OfferedUpdate that check_feed returns.
 * unsigned_signature can fill the signature field while no signature exists yet, and the same path
 * then works again with the real one. The functions share no state. The first fault ends a call
 * and comes back as text, while descriptors and the scratch folder are released by the objects
 * that own them.
 */
#include "launcher/tools/release_check.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "launcher/src/self_update/bundle.h"
#include "launcher/src/self_update/minisign.h"
#include "launcher/src/self_update/update_feed.h"
#include "quarvelle/src/engine/error.h"
#include "quarvelle/src/engine/fs_ops.h"
#include "quarvelle/src/engine/state_folder.h"
#include "quarvelle/src/format/json_writer.h"
#include "quarvelle/src/format/utf8.h"
#include "quarvelle/src/keys/base64.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using quarvelle::unexpected;

// Reads at most `cap` + 1 bytes of `fd`: enough to tell a longer input.
quarvelle::Expected<std::string, std::string> read_capped(int fd, uint64_t cap) {
  // A result longer than `cap` is how the caller learns that the input was too long. At exactly
  // `cap` bytes the loop runs once more, because only another read can tell the end from further
  // data.
  std::string out;
  char buffer[1 << 16];
  while (out.size() <= cap) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    // A signal came before any byte was read, so nothing is lost by asking again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unexpected(quarvelle::os_error_text(errno));
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

// A temporary folder of this process, removed with what it holds.
class ScratchFolder {
 public:
  static quarvelle::Expected<ScratchFolder, std::string> make() {
    // An empty TMPDIR counts as unset; otherwise the template would start at the root folder.
    const char* tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/brackenhue-check-XXXXXX";
    // mkdtemp replaces the X's in place, so `templ` must be writable and holds the real folder
    // name afterwards.
    if (!mkdtemp(templ.data())) {
      return unexpected("Could not make a folder to unpack the package in: " +
                        quarvelle::os_error_text(errno));
    }
    return ScratchFolder(templ);
  }
  // Empties the source path, since a path that was merely moved from has no promised value. make()
  // returns through this move, and without the emptying the temporary's destructor would remove
  // the folder before the caller used it.
  ScratchFolder(ScratchFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ScratchFolder& operator=(ScratchFolder&&) = delete;
  ~ScratchFolder() {
    // A destructor has no way to report a failed removal, so the result is dropped.
    if (!path_.empty()) (void)quarvelle::remove_tree(path_);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit ScratchFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

}  // namespace

quarvelle::Expected<std::string, std::string> read_notes(const std::string& path) {
  int fd = 0;
  // Takes only a descriptor opened here. Standard input is never handed to it, so it is not closed
  // on return.
  quarvelle::UniqueFd owned;
  if (path != "-") {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return unexpected("The release notes " + path +
                        " cannot be read: " + quarvelle::os_error_text(errno));
    }
    owned = quarvelle::UniqueFd(fd);
  }
  auto notes = read_capped(fd, kMaxFeedBytes);
  if (!notes.ok()) return unexpected("The release notes cannot be read: " + notes.error());
  // Only '\n' is trimmed: "a\r\n\n" becomes "a\r", and line feeds at the start or in the middle
  // stay.
  std::string text = std::move(notes).value();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (!quarvelle::is_valid_utf8(text)) {
    return unexpected(std::string("The release notes are not UTF-8 text"));
  }
  return text;
}

quarvelle::Expected<std::string, std::string> feed_text(const FeedFields& fields,
                                                        std::string_view signature) {
  // The name goes into the error text, so the publisher learns which field to correct. Notes are
  // tested apart because they may be absent and have their own wording.
  const std::pair<const char*, std::string_view> texts[] = {
      {"version", fields.version}, {"url", fields.url}, {"pub_date", fields.pub_date}};
  for (const auto& [name, text] : texts) {
    if (!quarvelle::is_valid_utf8(text)) {
      return unexpected("The feed's " + std::string(name) + " is not UTF-8 text");
    }
  }
  if (fields.notes && !quarvelle::is_valid_utf8(*fields.notes)) {
    return unexpected(std::string("The release notes are not UTF-8 text"));
  }
  quarvelle::JsonWriter w;
  w.begin_object();
  w.key("version");
  w.string_value(fields.version);
  w.key("notes");
  // The key is written even without notes, so absent notes (null) stay distinct from empty ones
  // ("").
  if (fields.notes) {
    w.string_value(*fields.notes);
  } else {
    w.null_value();
  }
  w.key("pub_date");
  w.string_value(fields.pub_date);
  w.key("platforms");
  w.begin_object();
  w.key(kPackageKey);
  w.begin_object();
  w.key("url");
  w.string_value(fields.url);
  w.key("signature");
  w.string_value(signature);
  w.end_object();
  w.end_object();
  w.end_object();
  return w.take() + "\n";
}

quarvelle::Expected<OfferedUpdate, std::string> check_feed(std::string_view feed,
                                                           std::string_view shown) {
  // The size is tested before parsing and counts the whole text, including the final line feed.
  // Exactly kMaxFeedBytes still passes.
  if (feed.size() > kMaxFeedBytes) return unexpected(feed_too_large_text(shown, kMaxFeedBytes));
  auto read = read_update_feed(feed);
  if (!read.ok()) return unexpected(std::move(read).error());
  auto package = find_package(*read);
  if (!package.ok()) return unexpected(std::move(package).error());
  // Parsed only to learn whether the text has the form of a signature; the result is not used
  // further. Matching it against the package bytes is left to check_package, which has the key.
  auto signature = read_minisign_signature(package->signature);
  if (!signature.ok()) return unexpected(std::move(signature).error());
  // Here a value means a refusal: the function answers with the fault, or with nothing when the
  // address will do.
  if (auto fault = package_address_fault(package->url)) return unexpected(std::move(*fault));
  return OfferedUpdate{std::move(read->version), std::move(read->notes),
                       std::move(package).value()};
}

std::string unsigned_signature(std::string_view trusted_comment) {
  // minisign's own untrusted comment, and the prehashed algorithm it signs
  // with by default.
  const std::string signature = "ED" + std::string(8 + 64, '\0');
  // Base64 length depends on the byte count alone: the 74 bytes of `signature` become 100
  // characters and the 64 below become 88, whatever they hold. The total therefore varies only
  // with the trusted comment, which must be the one used for signing later.
  const std::string text = "untrusted comment: signature from minisign secret key\n" +
                           quarvelle::base64_encode(signature) +
                           "\ntrusted comment: " + std::string(trusted_comment) + "\n" +
                           quarvelle::base64_encode(std::string(64, '\0')) + "\n";
  return quarvelle::base64_encode(text);
}

ReleaseResult check_package(const fs::path& package, const OfferedUpdate& offer,
                            std::string_view pubkey) {
  int raw = open(package.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) {
    return unexpected("The package " + package.string() +
                      " cannot be read: " + quarvelle::os_error_text(errno));
  }
  quarvelle::UniqueFd fd(raw);
  // Asked of the open descriptor, not the path, so type and size belong to the very file that is
  // read below, even if the path is replaced meanwhile.
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return unexpected(quarvelle::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) {
    return unexpected("The package " + package.string() + " is not a file");
  }
  // Refuses a large file before any of it is read into memory.
  if (static_cast<uint64_t>(st.st_size) > kMaxPackageBytes) {
    return unexpected(package_too_large_text(kMaxPackageBytes));
  }
  auto bytes = read_capped(fd.get(), kMaxPackageBytes);
  if (!bytes.ok()) {
    return unexpected("The package " + package.string() + " cannot be read: " + bytes.error());
  }
  // The file may have grown since fstat, so the bytes actually read are measured again.
  if (bytes->size() > kMaxPackageBytes) return unexpected(package_too_large_text(kMaxPackageBytes));
  // The signature comes before unpacking, so with a key given, bytes that do not match are never
  // unpacked. Both steps use the same buffer, and a later change on disk cannot come between them.
  if (!pubkey.empty()) {
    auto key = read_minisign_public_key(pubkey);
    if (!key.ok()) return unexpected(std::move(key).error());
    auto signature = read_minisign_signature(offer.package.signature);
    if (!signature.ok()) return unexpected(std::move(signature).error());
    ReleaseResult verified = verify_minisign(*key, *signature, *bytes);
    if (!verified.ok()) return verified;
  }
  // Must live until the unpacking has answered: its destructor removes the folder on every return
  // below, after the result is made.
  auto scratch = ScratchFolder::make();
  if (!scratch.ok()) return unexpected(std::move(scratch).error());
  const fs::path bundle = scratch->path() / "bundle";
  if (mkdir(bundle.c_str(), 0755) != 0) {
    return unexpected("Could not make a folder to unpack the package in: " +
                      quarvelle::os_error_text(errno));
  }
  return unpack_offered_package(*bytes, offer, bundle);
}

// Writes the text as given; running check_feed first is up to the caller.
ReleaseResult write_feed(const fs::path& out, std::string_view feed) {
  quarvelle::Status written = quarvelle::write_atomic(out, feed);
  if (!written.ok()) {
    return unexpected("The feed " + out.string() + " cannot be written: " + written.error().text());
  }
  return {};
}

}  // namespace launcher
