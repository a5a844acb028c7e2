// The OpenSSL handles the launcher holds, each owned by a unique_ptr whose
// deleter is written once here. The handle types are declared without the
// OpenSSL headers, so a public header can hold one.
//
// Thread: ownership only; what a handle may do across threads is OpenSSL's.
#ifndef QUARVELLE_KEYS_OPENSSL_PTR_H_
#define QUARVELLE_KEYS_OPENSSL_PTR_H_

#include <memory>

struct evp_md_ctx_st;    // EVP_MD_CTX
struct evp_pkey_st;      // EVP_PKEY
struct evp_pkey_ctx_st;  // EVP_PKEY_CTX

namespace quarvelle {

struct OpensslFree {
  void operator()(evp_md_ctx_st* p) const;
  void operator()(evp_pkey_st* p) const;
  void operator()(evp_pkey_ctx_st* p) const;
};

using EvpMdCtxPtr = std::unique_ptr<evp_md_ctx_st, OpensslFree>;
using EvpPkeyPtr = std::unique_ptr<evp_pkey_st, OpensslFree>;
using EvpPkeyCtxPtr = std::unique_ptr<evp_pkey_ctx_st, OpensslFree>;

}  // namespace quarvelle

#endif  // QUARVELLE_KEYS_OPENSSL_PTR_H_
