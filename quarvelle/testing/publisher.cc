/*
 * Builds an update store on disk for tests and signs its pointers with a key of its own.
 * publish_build cuts the files into chunks, writes each distinct one as an object, then the
 * gzipped manifest that lists them; the PublishedBuild it returns supplies the values for the
 * signed channel pointer and for the install records. Flaws can be put into chunks and envelopes
 * on purpose. File errors come back as a Status, while crypto or compression failures and
 * impossible specs abort through die. All writing ends in write_file.
 */
#include "quarvelle/testing/publisher.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "quarvelle/src/format/escape.h"
#include "quarvelle/src/keys/base64.h"
#include "quarvelle/src/keys/digest.h"

namespace quarvelle::testing {
namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "publisher: %s\n", what);
  std::abort();
}

// The group order L of Ed25519, little-endian.
constexpr uint8_t kGroupOrder[32] = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

std::string u64_text(uint64_t v) { return std::to_string(v); }

void append_json(std::string& out, const JsonValue& v) {
  switch (v.type()) {
    case JsonValue::Type::kNull:
      out += "null";
      break;
    case JsonValue::Type::kBool:
      out += v.as_bool() ? "true" : "false";
      break;
    case JsonValue::Type::kNumber:
      out += v.text();
      break;
    case JsonValue::Type::kString:
      out += json_quote(v.text());
      break;
    case JsonValue::Type::kArray: {
      out += '[';
      for (size_t i = 0; i < v.items().size(); ++i) {
        if (i) out += ',';
        append_json(out, v.items()[i]);
      }
      out += ']';
      break;
    }
    case JsonValue::Type::kObject: {
      out += '{';
      for (size_t i = 0; i < v.members().size(); ++i) {
        if (i) out += ',';
        out += json_quote(v.members()[i].first);
        out += ':';
        append_json(out, v.members()[i].second);
      }
      out += '}';
      break;
    }
  }
}

// "key":value pairs of a flat object, written in the order given.
class ObjectWriter {
 public:
  ObjectWriter& text(const char* key, const std::string& value) {
    return raw(key, json_quote(value));
  }
  ObjectWriter& number(const char* key, uint64_t value) { return raw(key, u64_text(value)); }
  // `json` must already be valid JSON, as it goes in unquoted. An empty out_ marks the first pair:
  // text("a", "x").number("b", 2).done() gives {"a":"x","b":2}.
  ObjectWriter& raw(const char* key, const std::string& json) {
    out_ += out_.empty() ? "{" : ",";
    out_ += json_quote(key);
    out_ += ':';
    out_ += json;
    return *this;
  }
  std::string done() { return out_.empty() ? "{}" : out_ + "}"; }

 private:
  std::string out_;
};

std::string chunk_json(const Chunk& c) {
  return "[" + json_quote(c.id) + "," + u64_text(c.size) + "," + u64_text(c.stored_size) + "]";
}

std::string file_entry_json(const FileEntry& f) {
  std::string chunks = "[";
  for (size_t i = 0; i < f.chunks.size(); ++i) {
    if (i) chunks += ',';
    chunks += chunk_json(f.chunks[i]);
  }
  chunks += ']';
  return ObjectWriter()
      .text("path", f.path)
      .number("size", f.size)
      .text("sha256", f.sha256)
      .raw("exec", f.exec ? "true" : "false")
      .raw("chunks", chunks)
      .done();
}

std::string json_text(const JsonValue& v) {
  std::string out;
  append_json(out, v);
  return out;
}

std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

bool has_letter(const std::string& s) {
  for (char c : s) {
    if (c >= 'a' && c <= 'f') return true;
  }
  return false;
}

// s + L over the last 32 bytes of a signature (little-endian). s < L, so
// the sum stays below 2^254 and fits.
std::string add_group_order(std::string sig) {
  // Only the second half of the signature, the scalar, changes. Each sum is at most 255 + 255 + 1
  // = 511, so the carry is 0 or 1: a low byte of 0x20 gives 0x20 + 0xed = 0x10d, stores 0x0d and
  // carries 1.
  unsigned carry = 0;
  for (size_t i = 0; i < 32; ++i) {
    unsigned sum = static_cast<uint8_t>(sig[32 + i]) + kGroupOrder[i] + carry;
    sig[32 + i] = static_cast<char>(sum & 0xff);
    carry = sum >> 8;
  }
  return sig;
}

}  // namespace

Publisher::Publisher(std::filesystem::path store_root) : root_(std::move(store_root)) {
  // A key id of digits only reads the same in upper case; tests of the
  // upper-case id need a letter in it, so draw again until there is one.
  do {
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
      die("cannot make an Ed25519 key");
    }
    key_.reset(raw);
    std::string pub(32, '\0');
    size_t len = pub.size();
    if (EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(pub.data()),
                                    &len) != 1 ||
        len != 32) {
      die("cannot read the public key");
    }
    public_key_ = std::move(pub);
    // The id is the first 8 hex digits of the SHA-256 of the raw 32-byte key. All 8 are digits
    // with a chance of (10/16)^8, so about one key in 43 is drawn again.
    key_id_ = sha256_hex(public_key_).substr(0, 8);
  } while (!has_letter(key_id_));
}

Publisher::~Publisher() = default;

std::string Publisher::trusted_keys_json() const {
  return "{\n  \"note\": \"test key\",\n  \"keys\": {\n    " + json_quote(key_id_) + ": " +
         json_quote(base64_encode(public_key_)) + "\n  }\n}\n";
}

std::string Publisher::sign(std::string_view message) const {
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  std::string sig(64, '\0');
  size_t len = sig.size();
  // Ed25519 does its own hashing, so the digest argument must be null and the message is signed in
  // one call, without update steps.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      len != 64) {
    die("cannot sign");
  }
  return sig;
}

namespace {

// Explicit cuts win over chunk_size and must add up to the file length. Otherwise a length of 10
// with chunk_size 4 gives 4, 4 and 2, and an empty file gives no chunks.
std::vector<uint64_t> cut_sizes(uint64_t len, uint64_t chunk_size,
                                const std::vector<uint64_t>& cuts) {
  if (!cuts.empty()) {
    uint64_t sum = 0;
    for (uint64_t c : cuts) sum += c;
    if (sum != len) die("cuts do not cover the file");
    return cuts;
  }
  if (chunk_size == 0) die("chunk size 0");
  std::vector<uint64_t> sizes;
  for (uint64_t at = 0; at < len; at += chunk_size) {
    sizes.push_back(std::min<uint64_t>(chunk_size, len - at));
  }
  return sizes;
}

// The chunk of `raw` and its store object: zstd when that is smaller.
Chunk make_chunk(std::string_view raw, std::string* object) {
  std::string packed = zstd_bytes(raw);
  // A tie keeps the raw bytes, so a stored_size below size means zstd and an equal one means raw.
  // The id is the hash of the raw bytes in both cases.
  if (packed.size() < raw.size()) {
    *object = std::move(packed);
  } else {
    object->assign(raw);
  }
  return Chunk{sha256_hex(raw), raw.size(), object->size()};
}

}  // namespace

// Gives the chunks publish_build would list for the same bytes, chunk size and cuts when no flaw
// is set, without writing anything; `object` is only scratch space.
std::vector<Chunk> cut_chunks(std::string_view bytes, uint64_t chunk_size,
                              const std::vector<uint64_t>& cuts) {
  std::vector<Chunk> chunks;
  uint64_t at = 0;
  std::string object;
  for (uint64_t size : cut_sizes(bytes.size(), chunk_size, cuts)) {
    chunks.push_back(make_chunk(bytes.substr(at, size), &object));
    at += size;
  }
  return chunks;
}

Result<PublishedBuild> Publisher::publish_build(const BuildSpec& spec) {
  Manifest m;
  m.schema = std::string(kManifestSchema);
  m.build_id = spec.build_id;
  m.platform = spec.platform;
  m.created_at = spec.created_at;
  m.launch.kind = spec.launch_kind;
  m.launch.path =
      !spec.launch_path.empty() || spec.files.empty() ? spec.launch_path : spec.files[0].path;

  uint64_t total_bytes = 0;
  uint64_t stored_bytes = 0;
  std::unordered_set<std::string> written;
  for (size_t fi = 0; fi < spec.files.size(); ++fi) {
    const SourceFile& src = spec.files[fi];
    FileEntry entry;
    entry.path = src.path;
    entry.size = src.bytes.size();
    entry.sha256 = sha256_hex(src.bytes);
    entry.exec = src.exec;
    uint64_t at = 0;
    std::vector<uint64_t> sizes = cut_sizes(src.bytes.size(), spec.chunk_size, src.cuts);
    for (size_t ci = 0; ci < sizes.size(); ++ci) {
      std::string raw = src.bytes.substr(at, sizes[ci]);
      at += sizes[ci];
      std::string object;
      Chunk c = make_chunk(raw, &object);
      // The id and size in `c` stay those of the true bytes while the object unpacks to one byte
      // more or less: a 100-byte chunk with delta 1 unpacks to 101. Only the sign of delta counts,
      // and the chunk must not be empty, as its last byte is copied or dropped.
      for (const ChunkFlaw& flaw : spec.chunk_flaws) {
        if (flaw.file != fi || flaw.chunk != ci) continue;
        if (flaw.delta > 0) {
          raw.push_back(raw.back());
        } else {
          raw.pop_back();
        }
        object = zstd_bytes(raw);
        // An object as large as c.size would look like a raw one, so the flawed chunk has to stay
        // in zstd form.
        if (object.size() >= c.size) die("a flawed chunk must compress below its size");
        // Kept true to the object, so that the flaw shows only after unpacking.
        c.stored_size = object.size();
      }
      std::string key = chunk_store_key(c);
      // Equal chunks share one object, so `chunks` and `storedBytes` count distinct objects while
      // `bytes` counts every file in full: two equal 100-byte files of one chunk each give files
      // 2, bytes 200, chunks 1.
      if (written.insert(key).second) {
        stored_bytes += object.size();
        QV_TRY(write_object(key, object));
      }
      entry.chunks.push_back(std::move(c));
    }
    total_bytes += entry.size;
    m.files.push_back(std::move(entry));
  }

  m.chunking = JsonValue::object({{"method", JsonValue::string("fixed")},
                                  {"chunkSize", JsonValue::number(u64_text(spec.chunk_size))}});
  m.totals = JsonValue::object({{"files", JsonValue::number(u64_text(m.files.size()))},
                                {"bytes", JsonValue::number(u64_text(total_bytes))},
                                {"chunks", JsonValue::number(u64_text(written.size()))},
                                {"storedBytes", JsonValue::number(u64_text(stored_bytes))}});

  PublishedBuild build;
  build.manifest_gzip = gzip_bytes(manifest_json(m));
  build.manifest_key = manifest_key(spec.platform, spec.build_id);
  // The hash, like the default manifestBytes, is taken over the gzipped bytes that are stored, not
  // the JSON text.
  build.manifest_sha256 = sha256_hex(build.manifest_gzip);
  build.manifest = std::move(m);
  QV_TRY(write_object(build.manifest_key, build.manifest_gzip));
  return build;
}

// Each optional field of the spec replaces the value taken from the build, so a pointer can
// contradict the manifest it names. Notes are left out when unset.
std::string Publisher::pointer_json(const PublishedBuild& build, const PointerSpec& spec) {
  ObjectWriter w;
  w.text("schema", spec.schema)
      .text("channel", spec.channel)
      .text("platform", spec.platform.value_or(build.manifest.platform))
      .number("seq", spec.seq)
      .text("buildId", spec.build_id.value_or(build.manifest.build_id))
      .text("manifestKey", spec.manifest_key.value_or(build.manifest_key))
      .text("manifestSha256", spec.manifest_sha256.value_or(build.manifest_sha256))
      .number("manifestBytes", spec.manifest_bytes.value_or(build.manifest_gzip.size()))
      .text("minLauncher", spec.min_launcher)
      .text("publishedAt", spec.published_at);
  if (spec.notes) w.text("notes", *spec.notes);
  return w.done();
}

std::string Publisher::envelope(const PublishedBuild& build, const PointerSpec& spec,
                                EnvelopeFlaw flaw) const {
  return signed_envelope(pointer_json(build, spec), flaw);
}

std::string Publisher::signed_envelope(std::string payload, EnvelopeFlaw flaw) const {
  if (flaw == EnvelopeFlaw::kPayloadWithoutPad) {
    // Make sure the Base64 text ends in padding, so there is one to drop;
    // trailing blanks are still valid JSON.
    while (payload.size() % 3 == 0) payload += ' ';
  }
  // The signature covers the payload bytes before Base64 and nothing else, so changing the schema
  // or key id below leaves it valid.
  std::string sig = sign(payload);
  std::string payload_b64 = base64_encode(payload);
  std::string schema = "brackenhue.ue5.channel/1";
  std::string key_id = key_id_;
  switch (flaw) {
    case EnvelopeFlaw::kNone:
      break;
    case EnvelopeFlaw::kSignaturePlusOrder:
      // The new scalar is equal modulo the group order, so it fits the same equation, but it is no
      // longer below L and a verifier that checks the range refuses it.
      sig = add_group_order(sig);
      break;
    case EnvelopeFlaw::kUnknownKeyId:
      key_id = key_id_ == "00000000" ? "11111111" : "00000000";
      break;
    case EnvelopeFlaw::kUpperCaseKeyId:
      key_id = upper(key_id_);
      break;
    case EnvelopeFlaw::kPayloadWithoutPad:
      // A 7-byte payload encodes to 12 characters ending in "==" and keeps 11, which is no longer
      // a multiple of 4.
      payload_b64.pop_back();
      break;
    case EnvelopeFlaw::kShortSignature:
      // The remaining 63 bytes encode to 84 characters without padding, so the Base64 is well
      // formed and only the length is wrong.
      sig.pop_back();
      break;
    case EnvelopeFlaw::kOtherSchema:
      schema = "brackenhue.ue5.channel/2";
      break;
  }
  return ObjectWriter()
      .text("schema", schema)
      .text("keyId", key_id)
      .text("payload", payload_b64)
      .text("sig", base64_encode(sig))
      .done();
}

// With under_channel set, the object lies under that channel while the signed payload still names
// spec.channel.
Status Publisher::publish_pointer(const PublishedBuild& build, const PointerSpec& spec,
                                  EnvelopeFlaw flaw, std::string_view under_channel) {
  return publish_envelope(under_channel.empty() ? spec.channel : under_channel,
                          envelope(build, spec, flaw));
}

Status Publisher::publish_envelope(std::string_view channel, std::string_view envelope_text) {
  return write_object(
      "ue5/channels/" + std::string(channel) + "/" + std::string(kPlatform) + ".json",
      envelope_text);
}

std::filesystem::path Publisher::object_path(std::string_view key) const {
  // Keys must be relative, because an absolute one would replace root_ in the join.
  return root_ / std::filesystem::path(std::string(key));
}

Result<std::string> Publisher::read_object(std::string_view key) const {
  int fd = ::open(object_path(key).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return UpdateError::io(errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return UpdateError::io(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status Publisher::write_object(std::string_view key, std::string_view bytes) const {
  return write_file(object_path(key), bytes);
}

Status Publisher::corrupt_object(std::string_view key, uint64_t offset) const {
  QV_ASSIGN_OR_RETURN(std::string bytes, read_object(key));
  if (offset >= bytes.size()) return UpdateError::io(EINVAL);
  // Adding 1 changes the byte whatever its value, with 0xff wrapping to 0x00, and leaves the
  // length as it was.
  bytes[offset] = static_cast<char>(bytes[offset] + 1);
  return write_object(key, bytes);
}

Status Publisher::remove_object(std::string_view key) const {
  if (::unlink(object_path(key).c_str()) != 0) return UpdateError::io(errno);
  return {};
}

std::string manifest_json(const Manifest& m) {
  std::string files = "[";
  for (size_t i = 0; i < m.files.size(); ++i) {
    if (i) files += ',';
    files += file_entry_json(m.files[i]);
  }
  files += ']';
  ObjectWriter w;
  w.text("schema", m.schema)
      .text("buildId", m.build_id)
      .text("platform", m.platform)
      .text("createdAt", m.created_at)
      .raw("launch", ObjectWriter().text("kind", m.launch.kind).text("path", m.launch.path).done())
      .raw("chunking", json_text(m.chunking))
      .raw("totals", json_text(m.totals))
      .raw("files", files);
  if (m.build_info) w.raw("buildInfo", json_text(*m.build_info));
  return w.done();
}

std::string zstd_bytes(std::string_view bytes) {
  std::string out(ZSTD_compressBound(bytes.size()), '\0');
  size_t n = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 3);
  if (ZSTD_isError(n)) die(ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

// Missing parent folders are created, and an existing file is emptied and rewritten in place, so
// an error midway leaves it incomplete.
Status write_file(const std::filesystem::path& path, std::string_view bytes) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return UpdateError::io(ec.value());
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return UpdateError::io(errno);
  size_t at = 0;
  while (at < bytes.size()) {
    // write may take fewer bytes than asked, so the loop goes on from `at`; a signal before the
    // first byte gives EINTR and a retry.
    ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return UpdateError::io(err);
    }
    at += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) return UpdateError::io(errno);
  return {};
}

// Time and launcher version are fixed, so the same build, channel and seq always give the same
// record.
Installed installed_record(const PublishedBuild& build, std::string_view channel, uint64_t seq) {
  Installed r;
  r.schema = std::string(kInstalledSchema);
  r.channel = std::string(channel);
  r.platform = build.manifest.platform;
  r.build_id = build.manifest.build_id;
  r.seq = seq;
  r.manifest_sha256 = build.manifest_sha256;
  r.installed_at = "2024-05-02T12:30:00.000Z";
  r.launcher_version = "0.2.1";
  return r;
}

Status write_install_records(const std::filesystem::path& root, const Installed& installed,
                             std::string_view manifest_gzip) {
  // The manifest goes first, so a new installed.json is written only after the manifest it refers
  // to. The bytes must be those behind installed.manifest_sha256, which is not checked here.
  QV_TRY(write_file(root / ".brackenhue" / "manifest.json.gz", manifest_gzip));
  return write_file(root / ".brackenhue" / "installed.json", write_installed_json(installed));
}

Status write_game_files(const std::filesystem::path& root, const std::vector<SourceFile>& files) {
  for (const SourceFile& f : files) {
    std::filesystem::path p = root / std::filesystem::path(f.path);
    QV_TRY(write_file(p, f.bytes));
    // The mode given to open is cut by the umask and ignored for a file that already exists, so
    // the bits are set explicitly.
    if (::chmod(p.c_str(), f.exec ? 0755 : 0644) != 0) return UpdateError::io(errno);
  }
  return {};
}

}  // namespace quarvelle::testing
