/*
 * Builds record texts and gzip streams in memory and checks what the record readers and writers
 * make of them, down to the wording and position of their errors. The text helpers give a valid
 * JSON record with replaceable parts, so a test changes one thing and leaves the rest valid. Most
 * texts go straight to a parse function; the ones for the manifest decoder first pass through a
 * small zlib compressor. Columns in the expected messages count from 1, so a fault found at the
 * closing bracket of a one-line text has the text's size as its column.
 */
#include "quarvelle/src/format/records.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>

namespace quarvelle {
namespace {

// 64 characters is the length of a SHA-256 in hex, but the readers exercised here take strings as
// they come: other tests use ids and digests such as "x" and still get past those fields.
const std::string kId(64, 'a');
const std::string kDigest(64, 'b');

// gzip of `head` followed by `fill_count` copies of `fill`, compressed in
// blocks so that large texts never sit in memory whole.
std::string gzip_text(std::string_view head, char fill = ' ', size_t fill_count = 0,
                      int level = Z_BEST_SPEED) {
  // Zeroed fields leave the allocator hooks null, which makes zlib use its default allocators.
  // Adding 16 to the window bits asks for a gzip header and trailer instead of the zlib ones.
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out;
  char buf[1 << 16];
  auto pump = [&](std::string_view in, int flush) {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    // A completely filled buffer means deflate may hold more output, so it is called again until
    // some room is left over. Only then is all of `in` consumed, and the caller may reuse or drop
    // its bytes.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      deflate(&zs, flush);
      out.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0);
  };
  pump(head, Z_NO_FLUSH);
  // One 1 MiB block serves every round, and the last round takes a shorter piece of it. A fill of
  // 256 MiB + 1024 bytes is thus 256 whole blocks and one of 1024 bytes.
  const std::string block(1 << 20, fill);
  while (fill_count > 0) {
    const size_t n = std::min(fill_count, block.size());
    pump(std::string_view(block).substr(0, n), Z_NO_FLUSH);
    fill_count -= n;
  }
  // Without this empty finishing call the stream would lack its last block and the trailer with
  // CRC and length, and the reader would see it as cut short.
  pump({}, Z_FINISH);
  deflateEnd(&zs);
  return out;
}

// `notes_member` is pasted right before the closing brace, so it must bring its own leading comma;
// an empty one leaves the key out. It can hold any member, not just notes.
std::string pointer_object(std::string_view notes_member) {
  return R"({"schema":"brackenhue.ue5.pointer/1","channel":"stable","platform":"mac-arm64",)"
         R"("seq":7,"buildId":"b1","manifestKey":"ue5/builds/mac-arm64/b1/manifest.json.gz",)"
         R"("manifestSha256":")" +
         kDigest +
         R"(","manifestBytes":123,"minLauncher":"0.2.0",)"
         R"("publishedAt":"2024-05-01T10:00:00Z")" +
         std::string(notes_member) + "}";
}

// The values stand in the order of JsonRecord<Pointer>::kFields. There are ten without the notes
// slot and eleven with it, so a tail of ",1" after the slot makes twelve, one too many.
std::string pointer_array(bool with_notes_slot, std::string_view tail = "") {
  std::string s = R"(["brackenhue.ue5.pointer/1","stable","mac-arm64",7,"b1",)"
                  R"("ue5/builds/mac-arm64/b1/manifest.json.gz",")" +
                  kDigest + R"(",123,"0.2.0","2024-05-01T10:00:00Z")";
  if (with_notes_slot) s += ",null";
  return s + std::string(tail) + "]";
}

// Must hold the same values as pointer_object and pointer_array; a change to one of the three has
// to be made in the others.
Pointer expected_pointer(std::optional<std::string> notes) {
  return Pointer{std::string(kPointerSchema),
                 "stable",
                 "mac-arm64",
                 7,
                 "b1",
                 "ue5/builds/mac-arm64/b1/manifest.json.gz",
                 kDigest,
                 123,
                 "0.2.0",
                 "2024-05-01T10:00:00Z",
                 std::move(notes)};
}

TEST(PointerTest, ReadsObjectAndArrayForms) {
  // Notes is the one optional field: a missing key, a null and a ten-value array all give an empty
  // optional. The "comment" case shows that an unknown key is skipped together with its whole
  // nested value.
  const struct {
    std::string text;
    Pointer want;
  } cases[] = {
      {pointer_object(""), expected_pointer({})},
      {pointer_object(R"(,"notes":null)"), expected_pointer({})},
      {pointer_object(R"(,"notes":"fixes")"), expected_pointer("fixes")},
      {pointer_object(R"(,"comment":{"a":[1,2,{"b":null}]})"), expected_pointer({})},
      {pointer_array(false), expected_pointer({})},
      {pointer_array(true), expected_pointer({})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    JsonResult<Pointer> p = parse_pointer(c.text);
    ASSERT_TRUE(p.ok()) << p.error().message;
    EXPECT_EQ(*p, c.want);
  }
}

TEST(PointerTest, RejectsBadShapesAndNumbers) {
  // Ten values would pass, since only the trailing notes may be left out. Nine also lack
  // publishedAt, and the message still names the full count of 11.
  const std::string nine =
      R"(["brackenhue.ue5.pointer/1","stable","mac-arm64",7,"b1","k","d",1,"0.2.0"])";
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {nine, "invalid length 9, expected struct Pointer with 11 elements at line 1 column " +
                 std::to_string(nine.size())},
      {pointer_array(true, ",1"),
       "invalid length 12, expected struct Pointer with 11 elements at line 1 column " +
           std::to_string(pointer_array(true, ",1").size())},
      {"\"pointer\"",
       "invalid type: string \"pointer\", expected struct Pointer at line 1 column 9"},
      {R"({"seq":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 9"},
      {R"({"seq":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 10"},
      {R"({"seq":"7"})", "invalid type: string \"7\", expected u64 at line 1 column 10"},
      {R"({"seq":7,"seq":8})", "duplicate field `seq` at line 1 column 14"},
      {R"({"seq":7})", "missing field `schema` at line 1 column 9"},
      {pointer_object(R"(,"notes":5)"),
       "invalid type: integer `5`, expected a string at line 1 column " +
           std::to_string(pointer_object(R"(,"notes":5)").size() - 1)},
      {pointer_object("") + " x",
       "trailing characters at line 1 column " + std::to_string(pointer_object("").size() + 2)},
  };
  // The column is that of the last character read when the fault is found. In {"seq":1.5} the
  // number covers columns 8 to 10, giving 10; in {"seq":7,"seq":8} the second key closes at column
  // 14, before its value is read.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    JsonResult<Pointer> p = parse_pointer(c.text);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message, c.message);
  }
  // read_pointer keeps the parser's message and position unchanged and only puts "pointer: " in
  // front.
  Result<Pointer> wrapped = read_pointer(R"({"seq":-1})");
  ASSERT_FALSE(wrapped.ok());
  EXPECT_EQ(wrapped.error().debug(),
            UpdateError::malformed(
                "pointer: invalid value: integer `-1`, expected u64 at line 1 column 9")
                .debug());
  EXPECT_TRUE(read_pointer(pointer_object("")).ok());
}

// A manifest text with one file; `files` and `extra` (members added at the
// end, each starting with a comma) replace parts of it.
std::string manifest_text(std::string_view files = {}, std::string_view extra = {},
                          std::string_view chunking = R"("chunking":{"avg":1048576},)") {
  // The default entry mixes both forms: the file is an object, while its chunk is the three-value
  // array that Chunk requires, here size 3 stored as 2.
  std::string f = files.empty() ? R"([{"path":"Game.app/a","size":3,"sha256":")" + kDigest +
                                      R"(","exec":true,"chunks":[[")" + kId + R"(",3,2]]}])"
                                : std::string(files);
  // The chunking argument carries its own trailing comma, so passing "" removes the member and
  // still leaves valid JSON.
  return R"({"schema":"brackenhue.ue5.manifest/1","buildId":"b1","platform":"mac-arm64",)"
         R"("createdAt":"2024-05-01","launch":{"kind":"mac-app","path":"Game.app"},)" +
         std::string(chunking) + R"("totals":{"files":1},"files":)" + f + std::string(extra) + "}";
}

TEST(ManifestTest, ReadsTheFullRecord) {
  JsonResult<Manifest> m = parse_manifest(manifest_text({}, R"(,"buildInfo":{"cl":42})"));
  ASSERT_TRUE(m.ok()) << m.error().message;
  EXPECT_EQ(m->schema, kManifestSchema);
  EXPECT_EQ(m->build_id, "b1");
  EXPECT_EQ(m->launch, (Launch{"mac-app", "Game.app"}));
  EXPECT_TRUE(m->chunking == *parse_json(R"({"avg":1048576})"));
  EXPECT_TRUE(m->totals == *parse_json(R"({"files":1})"));
  ASSERT_EQ(m->files.size(), 1u);
  EXPECT_EQ(m->files[0], (FileEntry{"Game.app/a", 3, kDigest, true, {Chunk{kId, 3, 2}}}));
  ASSERT_TRUE(m->build_info.has_value());
  EXPECT_TRUE(*m->build_info == *parse_json(R"({"cl":42})"));

  // For build_info a missing key and a null are the same: both leave the optional empty.
  JsonResult<Manifest> plain = parse_manifest(manifest_text());
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->build_info.has_value());
  JsonResult<Manifest> null_info = parse_manifest(manifest_text({}, R"(,"buildInfo":null)"));
  ASSERT_TRUE(null_info.ok());
  EXPECT_FALSE(null_info->build_info.has_value());
}

TEST(ManifestTest, SharedRulesApplyToEveryLevel) {
  const std::string comment = R"(,"comment":"made by hand")";
  JsonResult<Manifest> with_comment = parse_manifest(manifest_text({}, comment));
  ASSERT_TRUE(with_comment.ok());
  EXPECT_EQ(*with_comment, *parse_manifest(manifest_text()));

  // Chunking is a plain JsonValue, not an optional, so a null is kept as a JSON null and counts as
  // present. Leaving the key out is an error, as the no_chunking case shows.
  JsonResult<Manifest> null_chunking = parse_manifest(manifest_text({}, {}, R"("chunking":null,)"));
  ASSERT_TRUE(null_chunking.ok());
  EXPECT_TRUE(null_chunking->chunking.is_null());

  auto error_of = [](const std::string& text) {
    JsonResult<Manifest> m = parse_manifest(text);
    EXPECT_FALSE(m.ok());
    return m.ok() ? std::string() : m.error().message;
  };
  const std::string twice = manifest_text({}, comment + comment);
  // The added comma takes the place of the old closing brace, at column size(). The key's closing
  // quote comes 9 characters later (opening quote, seven letters, closing quote), which gives
  // size() + 9.
  EXPECT_EQ(
      error_of(manifest_text({}, R"(,"buildId":"b2")")),
      "duplicate field `buildId` at line 1 column " + std::to_string(manifest_text().size() + 9));
  EXPECT_TRUE(parse_manifest(twice).ok());  // an unknown key may repeat

  const std::string no_chunking = manifest_text({}, {}, "");
  EXPECT_EQ(error_of(no_chunking),
            "missing field `chunking` at line 1 column " + std::to_string(no_chunking.size()));

  const std::string chunk_object = R"([{"path":"a","size":3,"sha256":"x","exec":false,)"
                                   R"("chunks":[{"id":"x","size":3,"storedSize":3}]}])";
  // Only the start of the message is compared, so the exact column inside the longer text need not
  // be worked out. The count given to substr must equal the length of the expected literal, so
  // change both together.
  EXPECT_EQ(error_of(manifest_text(chunk_object)).substr(0, 62),
            "invalid type: map, expected tuple struct Chunk at line 1 colum");

  const std::string four = R"([{"path":"a","size":3,"sha256":"x","exec":false,)"
                           R"("chunks":[["x",3,3,0]]}])";
  EXPECT_EQ(error_of(manifest_text(four)).substr(0, 63),
            "invalid length 4, expected tuple struct Chunk with 3 elements a");

  // None of the five FileEntry fields is optional, so an array that stops before chunks is
  // refused, unlike a Pointer array without its notes.
  const std::string short_entry = R"([["a",3,"x",false]])";
  EXPECT_EQ(error_of(manifest_text(short_entry)).substr(0, 61),
            "invalid length 4, expected struct FileEntry with 5 elements a");

  const std::string bad_size = R"([["a",-3,"x",false,[]]])";
  EXPECT_EQ(error_of(manifest_text(bad_size)).substr(0, 42),
            "invalid value: integer `-3`, expected u64 ");

  const std::string exec_text = R"([["a",3,"x","true",[]]])";
  EXPECT_EQ(error_of(manifest_text(exec_text)).substr(0, 50),
            "invalid type: string \"true\", expected a boolean at");

  EXPECT_EQ(error_of(R"({"launch":"Game.app"})"),
            "invalid type: string \"Game.app\", expected struct Launch at line 1 column 20");
  EXPECT_EQ(error_of("[1]"), "invalid type: integer `1`, expected a string at line 1 column 2");
  // Seven values end before files, which is required; eight would be enough. The two nulls are
  // accepted on the way because chunking and totals hold any JSON value.
  EXPECT_EQ(error_of("[\"s\",\"b\",\"p\",\"c\",[\"k\",\"p\"],null,null]"),
            "invalid length 7, expected struct Manifest with 9 elements at line 1 column 37");
}

// Launch and the file entry are given as arrays too, so this covers the array form at every level.
// A file of size 0 with an empty chunk list is read without complaint.
TEST(ManifestTest, ArrayFormMayLeaveOutBuildInfo) {
  const std::string eight = R"(["brackenhue.ue5.manifest/1","b1","mac-arm64","t",["mac-app","G"],)"
                            R"(null,{},[["a",0,")" +
                            kDigest + R"(",false,[]]]])";
  JsonResult<Manifest> m = parse_manifest(eight);
  ASSERT_TRUE(m.ok()) << m.error().message;
  EXPECT_EQ(m->launch.path, "G");
  EXPECT_FALSE(m->build_info.has_value());
  EXPECT_TRUE(m->files[0].chunks.empty());
}

// Only a stored size strictly below the size selects "zst". For size 10, a stored size of 9 gives
// .zst, while 10 and 11 both give .bin.
TEST(StoreKeyTest, ChunkKeysAndDebugForm) {
  const std::string id = "ab" + std::string(62, 'c');
  EXPECT_EQ(chunk_store_key(Chunk{id, 10, 10}), "ue5/chunks/ab/" + id + ".bin");
  EXPECT_EQ(chunk_store_key(Chunk{id, 10, 9}), "ue5/chunks/ab/" + id + ".zst");
  EXPECT_EQ(chunk_store_key(Chunk{id, 10, 11}), "ue5/chunks/ab/" + id + ".bin");
  EXPECT_EQ(chunk_debug(Chunk{"x\"y", 1, 2}), "Chunk(\"x\\\"y\", 1, 2)");
  EXPECT_EQ(chunk_debug(Chunk{id, 16777216, 0}), "Chunk(\"" + id + "\", 16777216, 0)");
  EXPECT_EQ(manifest_key("mac-arm64", "b-1"), "ue5/builds/mac-arm64/b-1/manifest.json.gz");
}

TEST(InstalledTest, WritesExactlyAndReadsBack) {
  // The seq is the largest uint64_t. A double cannot hold it exactly, so a reader or writer that
  // went through floating point would fail the round trip.
  const Installed installed{
      std::string(kInstalledSchema), "beta", "mac-arm64", "b1", 18446744073709551615u, kDigest,
      "2024-05-01T10:20:30.123Z",    "0.2.1"};
  const std::string text = write_installed_json(installed);
  EXPECT_EQ(text,
            "{\n"
            "  \"schema\": \"brackenhue.ue5.installed/1\",\n"
            "  \"channel\": \"beta\",\n"
            "  \"platform\": \"mac-arm64\",\n"
            "  \"buildId\": \"b1\",\n"
            "  \"seq\": 18446744073709551615,\n"
            "  \"manifestSha256\": \"" +
                kDigest +
                "\",\n"
                "  \"installedAt\": \"2024-05-01T10:20:30.123Z\",\n"
                "  \"launcherVersion\": \"0.2.1\"\n"
                "}");
  JsonResult<Installed> back = parse_installed(text);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, installed);

  Installed odd = installed;
  // A quote, a backslash, a newline, a control byte and a two-byte UTF-8 character: the writer
  // must escape what JSON forbids inside strings, and the reader must restore the same bytes.
  odd.build_id = "q\"\\\n\x01\xc3\xa9";
  JsonResult<Installed> odd_back = parse_installed(write_installed_json(odd));
  ASSERT_TRUE(odd_back.ok());
  EXPECT_EQ(*odd_back, odd);

  JsonResult<Installed> short_one = parse_installed(R"(["a","b"])");
  ASSERT_FALSE(short_one.ok());
  EXPECT_EQ(short_one.error().message,
            "invalid length 2, expected struct Installed with 8 elements at line 1 column 9");
}

TEST(ReadManifestTest, ReadsOneGzipMember) {
  Result<Manifest> m = read_manifest(gzip_text(manifest_text()));
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(*m, *parse_manifest(manifest_text()));
}

TEST(ReadManifestTest, FailuresAreMalformedWithTheirPrefix) {
  const std::string good = gzip_text(manifest_text());
  // A gzip stream ends with four bytes of CRC and then four of length. The fifth byte from the end
  // is therefore the last of the CRC, and the final byte belongs to the length.
  std::string bad_crc = good;
  bad_crc[bad_crc.size() - 5] ^= 1;
  std::string bad_length = good;
  bad_length[bad_length.size() - 1] ^= 1;
  std::string wrong_schema = manifest_text();
  // The replacement puts a JSON escape, backslash and n, into the text. The parser turns it into a
  // real newline, and the error message must show it escaped again.
  wrong_schema.replace(wrong_schema.find("manifest/1"), 10, "manifest/\\n2");
  const struct {
    const char* name;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"empty", "", "manifest gzip: unexpected end of file"},
      {"truncated", good.substr(0, good.size() / 2), "manifest gzip: unexpected end of file"},
      {"no trailer", good.substr(0, good.size() - 4), "manifest gzip: unexpected end of file"},
      {"not gzip", manifest_text(), "manifest gzip: incorrect header check"},
      {"zlib wrapper",
       [] {
         // A zlib stream holds deflate data as gzip does but has another header, and the decoder
         // accepts the gzip one only. The buffer is sized for the worst case, then cut to the
         // length compress reports.
         std::string z(compressBound(2), '\0');
         uLongf n = z.size();
         compress(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>("{}"), 2);
         return z.substr(0, n);
       }(),
       "manifest gzip: incorrect header check"},
      {"bad crc", bad_crc, "manifest gzip: incorrect data check"},
      {"bad length", bad_length, "manifest gzip: incorrect length check"},
      {"trailing byte", good + std::string(1, '\0'),
       "manifest gzip: trailing data after the gzip stream"},
      {"second member", good + good, "manifest gzip: trailing data after the gzip stream"},
      {"not json", gzip_text("{\"schema\":"),
       "manifest: EOF while parsing a value at line 1 column 10"},
      {"unknown schema", gzip_text(wrong_schema),
       "unknown manifest schema \"brackenhue.ue5.manifest/\\n2\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Manifest> m = read_manifest(c.bytes);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().debug(), UpdateError::malformed(c.message).debug());
  }
}

TEST(ReadManifestTest, HostileTextsFailCleanly) {
  using namespace std::string_literals;
  // The texts with a NUL need the s suffix: a plain literal would become a std::string that ends
  // at the NUL. The second nesting case fails at column 133, which is 5 characters of {"x": plus
  // 128 brackets; the object itself is the first level, so skipped values count towards the same
  // depth limit.
  const struct {
    const char* name;
    std::string text;
    std::string message;
  } cases[] = {
      {"deep nesting", std::string(10000, '['), "recursion limit exceeded at line 1 column 129"},
      {"deep in an unknown key", R"({"x":)" + std::string(10000, '['),
       "recursion limit exceeded at line 1 column 133"},
      {"invalid utf-8",
       R"({"schema":"a)"
       "\xff\"}",
       "invalid UTF-8 in string at line 1 column 13"},
      {"lone surrogate", R"({"schema":"\udd1e"})",
       "lone trailing surrogate in hex escape at line 1 column 17"},
      {"nul outside strings", "{\"schema\":\0}"s, "expected value at line 1 column 11"},
      {"nul in a key", "{\"sch\0ema\":1}"s,
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 6"},
      {"400 digits", R"({"files":[["a",)" + std::string(400, '7') + "]]}",
       "invalid value: integer `" + std::string(64, '7') +
           "...`, expected u64 at line 1 column 415"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each text is read directly and again through gzip. Both must report the same message and
    // position, the second with "manifest: " in front.
    JsonResult<Manifest> parsed = parse_manifest(c.text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().message, c.message);
    Result<Manifest> read = read_manifest(gzip_text(c.text));
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().debug(), UpdateError::malformed("manifest: " + c.message).debug());
  }
}

TEST(ReadManifestTest, OutputPastTheCapIsNotRead) {
  // "[" and then white space to 1 KiB beyond 256 MiB: the reader sees the
  // first 256 MiB only, which is a list cut off.
  const std::string bomb = gzip_text("[", ' ', kMaxManifestText + 1024, Z_BEST_COMPRESSION);
  // Confirms that a small input really expands this far, so the size of the compressed bytes says
  // little about the size of the text.
  EXPECT_LT(bomb.size(), 1u << 20);
  Result<Manifest> m = read_manifest(bomb);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().debug(),
            UpdateError::malformed("manifest: EOF while parsing a value at line 1 column " +
                                   std::to_string(kMaxManifestText))
                .debug());
}

}  // namespace
}  // namespace quarvelle
