// Gzip for tests that need compressed input (manifests, gzip bodies).
//
// Thread: a pure function.
#ifndef QUARVELLE_TESTING_GZIP_H_
#define QUARVELLE_TESTING_GZIP_H_

#include <string>
#include <string_view>

namespace quarvelle::testing {

// Gzip of `bytes` (a single member, default level). Aborts if zlib fails.
std::string gzip_bytes(std::string_view bytes);

}  // namespace quarvelle::testing

#endif  // QUARVELLE_TESTING_GZIP_H_
