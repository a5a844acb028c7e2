/*
 * Hands each handle to the OpenSSL free function for its type; the pointer type picks the
 * overload.
 */
#include "quarvelle/src/keys/openssl_ptr.h"

#include <openssl/evp.h>

namespace quarvelle {

void OpensslFree::operator()(evp_md_ctx_st* p) const { EVP_MD_CTX_free(p); }
void OpensslFree::operator()(evp_pkey_st* p) const { EVP_PKEY_free(p); }
void OpensslFree::operator()(evp_pkey_ctx_st* p) const { EVP_PKEY_CTX_free(p); }

}  // namespace quarvelle
