// SHA-256 over a stream of chunks, through OpenSSL's digest context.
#include "base/encode/sha256_stream.hpp"

#include <new>

#include <openssl/evp.h>

namespace base::encode {

// Defined here so that the header needs only a forward declaration of the context type.
void Sha256Stream::Free::operator()(evp_md_ctx_st* context) const { EVP_MD_CTX_free(context); }

Sha256Stream::Sha256Stream() : context_(EVP_MD_CTX_new()) {
  if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

void Sha256Stream::update(std::string_view bytes) { EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()); }

// Ends the stream: the context is finalized and not initialized again, so neither update() nor
// finish() may follow.
Sha256Digest Sha256Stream::finish() {
  Sha256Digest digest{};
  EVP_DigestFinal_ex(context_.get(), digest.data(), nullptr);
  return digest;
}

}  // namespace base::encode
