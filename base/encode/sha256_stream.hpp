#pragma once
// SHA-256 over a stream of chunks, for inputs hashed while they pass through a buffer.

#include <memory>
#include <string_view>

#include "base/encode/encode.hpp"

struct evp_md_ctx_st;

namespace base::encode {

class Sha256Stream {
 public:
  Sha256Stream();  // throws std::bad_alloc when OpenSSL cannot make a context
  void update(std::string_view bytes);
  Sha256Digest finish();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* context) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> context_;
};

}  // namespace base::encode
