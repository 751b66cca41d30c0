#pragma once
// The process-wide libsecp256k1 context (private to this module).

#include <secp256k1.h>

namespace relay::nostr {

const secp256k1_context* secp_context();

}  // namespace relay::nostr
