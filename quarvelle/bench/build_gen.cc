/*
 * Generates a synthetic build in memory and then turns it into a changed successor. make_build
 * takes its file sizes, contents and chunk cuts from one Rng, so the order of the draws is part of
 * the result: adding or moving a draw alters what comes after it. The fill functions write into a
 * range of a string that make_bytes has already sized. change_build relies on the file order
 * make_build leaves behind, with the executable at index 0, the paks at 1 to 4 and the small files
 * from 5 on.
 */
#include "quarvelle/bench/build_gen.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>

namespace quarvelle::bench {
namespace {

using testing::kMiB;
using testing::SourceFile;

class Rng {
 public:
  explicit Rng(uint64_t seed) : x_(seed * 0x9e3779b97f4a7c15ULL + 0x632be59bd9b4e019ULL) {}
  uint64_t next() {  // splitmix64
    uint64_t z = (x_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Both ends are included: between(3, 5) adds 0, 1 or 2 to 3. Needs lo <= hi, and a range
  // narrower than the full 64 bits, since hi - lo + 1 would otherwise wrap to a zero divisor.
  uint64_t between(uint64_t lo, uint64_t hi) { return lo + next() % (hi - lo + 1); }

 private:
  uint64_t x_;
};

// The string must already hold from + n bytes. Whole 8-byte groups take one draw each and every
// tail byte takes its own, so n = 11 uses four draws.
void fill_random(std::string* s, size_t from, size_t n, Rng& rng) {
  size_t i = from;
  size_t end = from + n;
  for (; i + 8 <= end; i += 8) {
    uint64_t v = rng.next();
    // memcpy because `from` can be any offset, not just one aligned for uint64_t.
    std::memcpy(&(*s)[i], &v, 8);
  }
  for (; i < end; ++i) (*s)[i] = static_cast<char>(rng.next());
}

// Text-like bytes: words from a small vocabulary, compresses about 3:1.
void fill_text(std::string* s, size_t from, size_t n, Rng& rng) {
  static const std::array<const char*, 32> kWords = {
      "Brackenhue ", "fairway ", "green ",    "bunker ",    "Texture2D ", "Material ", "/Game/",
      "Course_",     "Mesh ",    "LOD0 ",     "LOD1 ",      "shader ",    "hole ",     "tee ",
      "rough ",      "wind ",    "caddie ",   "swing ",     "putt ",      "Blueprint", "_C.uasset ",
      "Sound ",      "Wave ",    "Cue ",      "Landscape ", "Foliage ",   "spline ",   "water ",
      "flag ",       "pin ",     "0.500000 ", "\n"};
  size_t i = from;
  size_t end = from + n;
  while (i < end) {
    uint64_t r = rng.next();
    // One draw supplies eight 5-bit indexes, and 5 bits reach exactly the 32 entries. A shorter
    // list would leave null pointers at the end of the array for strlen to read.
    for (int k = 0; k < 8 && i < end; ++k) {
      const char* w = kWords[(r >> (k * 5)) & 31];
      // The last word is cut to fit: with 3 bytes left, "fairway " writes "fai".
      size_t len = std::min(std::strlen(w), end - i);
      std::memcpy(&(*s)[i], w, len);
      i += len;
    }
  }
}

// Low-entropy binary: each byte from a skewed table (about 1.5:1).
void fill_skewed(std::string* s, size_t from, size_t n, Rng& rng) {
  static const unsigned char kTable[16] = {0,    0,    0,    0,    1,    1,    2,    3,
                                           0x10, 0x20, 0x40, 0x80, 0xff, 0x7f, 0x3c, 0xc3};
  size_t i = from;
  size_t end = from + n;
  while (i < end) {
    uint64_t r = rng.next();
    // One draw supplies sixteen 4-bit indexes. Bit 60 of the same draw is XORed into the lowest
    // bit of the whole group, so the zeros of one group come out as ones in another.
    for (int k = 0; k < 16 && i < end; ++k, ++i) {
      (*s)[i] = static_cast<char>(kTable[(r >> (k * 4)) & 15] ^ ((r >> 60) & 1));
    }
  }
}

enum class Kind { kRandom, kText, kSkewed, kMixed };

std::string make_bytes(uint64_t size, Kind kind, Rng& rng) {
  // The zero fill matters: the default case of kMixed writes nothing and leaves these bytes as its
  // stretch of zeros.
  std::string s(size, '\0');
  switch (kind) {
    case Kind::kRandom:
      fill_random(&s, 0, size, rng);
      break;
    case Kind::kText:
      fill_text(&s, 0, size, rng);
      break;
    case Kind::kSkewed:
      fill_skewed(&s, 0, size, rng);
      break;
    case Kind::kMixed: {
      // Stretches of 256 KiB to 4 MiB: random, text, or zeros.
      size_t at = 0;
      while (at < size) {
        // The final stretch is cut to what is left, so it can be shorter than 256 KiB.
        size_t n = std::min<size_t>(rng.between(256 * 1024, 4 * kMiB), size - at);
        switch (rng.next() % 3) {
          case 0:
            fill_random(&s, at, n, rng);
            break;
          case 1:
            fill_text(&s, at, n, rng);
            break;
          default:
            break;  // zeros
        }
        at += n;
      }
      break;
    }
  }
  return s;
}

// Chunk lengths that add up to exactly `size`; the last one may be below min_chunk. For 20 MiB,
// draws of 9 and 14 MiB give cuts of 9 and 11. Size 0 gives no cuts. Needs min_chunk <= max_chunk
// and a max_chunk above 0, or `at` would not advance.
std::vector<uint64_t> random_cuts(uint64_t size, const GenOptions& o, Rng& rng) {
  std::vector<uint64_t> cuts;
  uint64_t at = 0;
  while (at < size) {
    uint64_t n = std::min(rng.between(o.min_chunk, o.max_chunk), size - at);
    cuts.push_back(n);
    at += n;
  }
  return cuts;
}

}  // namespace

testing::BuildSpec make_build(const GenOptions& o) {
  Rng rng(o.seed);
  testing::BuildSpec spec;
  spec.build_id = "b1";
  spec.chunk_size = std::min<uint64_t>(4 * kMiB, o.max_chunk);
  const std::string app = "Brackenhue.app/Contents/";
  const std::string content = app + "UE/Brackenhue/Content/";

  // Small files first in the budget: several hundred of 1 KiB to small_max,
  // sizes spread evenly on a log scale.
  std::vector<SourceFile> small;
  uint64_t small_bytes = 0;
  const char* folders[] = {"Config/", "Movies/",  "Localization/en/", "Localization/de/",
                           "Splash/", "Shaders/", "Data/Courses/",    "Data/Audio/"};
  for (size_t i = 0; i < o.small_files; ++i) {
    double f = static_cast<double>(rng.next() % 1000) / 1000.0;
    // With small_max at 512 KiB the ratio is 512, so f = 0 gives 1024 bytes and f = 0.5 gives
    // 23170. f stops at 0.999, which keeps sizes just under small_max.
    uint64_t size = static_cast<uint64_t>(1024.0 * std::pow(o.small_max / 1024.0, f));
    SourceFile file;
    file.path = content + folders[i % 8] + "file_" + std::to_string(i) + ".dat";
    // Odd files are text, even ones random. As the folder index is i % 8, each folder holds a
    // single kind.
    file.bytes = make_bytes(size, i % 2 ? Kind::kText : Kind::kRandom, rng);
    small_bytes += size;
    small.push_back(std::move(file));
  }

  // The executable, then four paks sharing what is left.
  uint64_t left = o.total_bytes > small_bytes ? o.total_bytes - small_bytes : o.total_bytes / 2;
  uint64_t exe_size = std::max<uint64_t>(left / 32, 1);
  SourceFile exe;
  exe.path = app + "MacOS/Brackenhue";
  exe.exec = true;
  exe.bytes = make_bytes(exe_size, Kind::kSkewed, rng);
  exe.cuts = random_cuts(exe_size, o, rng);
  spec.files.push_back(std::move(exe));
  left -= exe_size;

  const Kind kinds[] = {Kind::kRandom, Kind::kText, Kind::kMixed, Kind::kSkewed};
  const uint64_t shares[] = {35, 25, 25, 15};  // percent of what is left
  for (int p = 0; p < 4; ++p) {
    // The last pak takes the remainder, so what integer division drops is not lost: 999 bytes
    // split into 349, 249, 249 and 152.
    uint64_t size = p == 3 ? left : (o.total_bytes - small_bytes - exe_size) * shares[p] / 100;
    size = std::min(size, left);
    left -= size;
    SourceFile pak;
    pak.path = content + "Paks/pakchunk" + std::to_string(p) + "-Mac.pak";
    pak.bytes = make_bytes(size, kinds[p], rng);
    pak.cuts = random_cuts(size, o, rng);
    spec.files.push_back(std::move(pak));
  }
  for (SourceFile& f : small) spec.files.push_back(std::move(f));
  // Read from the list because `exe` has been moved from by now.
  spec.launch_path = spec.files[0].path;
  return spec;
}

uint64_t change_build(testing::BuildSpec* spec, double fraction, uint64_t seed) {
  // The offset gives a different stream from make_build's when both are passed the same seed.
  Rng rng(seed + 1000);
  spec->build_id = "b2";
  uint64_t total = 0;
  for (const SourceFile& f : spec->files) total += f.bytes.size();
  uint64_t target = static_cast<uint64_t>(static_cast<double>(total) * fraction);
  uint64_t changed = 0;

  auto flip = [&](std::string* s, size_t from, size_t n) {
    // XOR with a nonzero value changes every byte it touches and keeps the file's size and cuts as
    // they were.
    for (size_t i = from; i < from + n; ++i) (*s)[i] = static_cast<char>((*s)[i] ^ 0x5a);
    changed += n;
  };
  // A few small files rewritten whole (they come after the executable and
  // the four paks), at most a tenth of the budget.
  for (size_t i = 5; i < spec->files.size() && changed < target / 10; i += 37) {
    std::string& b = spec->files[i].bytes;
    flip(&b, 0, b.size());
  }
  // The rest as eight stretches, one in each half of each pak, so that no
  // two overlap (an overlap would flip bytes back).
  uint64_t per = (target - std::min(changed, target)) / 8;
  for (int k = 0; k < 8 && per > 0; ++k) {
    std::string& b = spec->files[1 + k % 4].bytes;
    size_t half = b.size() / 2;
    // A half no longer than the stretch is skipped, as the modulus below would be zero or wrap.
    // The returned count is then lower than the target.
    if (half <= per) continue;
    // k / 4 picks the half and k % 4 the pak: k = 5 lands in the second half of files[2]. The
    // offset stays under half - per, so the stretch ends inside its half.
    size_t from = (k / 4) * half + static_cast<size_t>(rng.next() % (half - per));
    flip(&b, from, per);
  }
  return changed;
}

}  // namespace quarvelle::bench
