/*
 * Makes, uses and wipes secp256k1 secret keys and checks Schnorr signatures. Hex, nsec and random
 * keys all pass through from_secret_bytes, where the library checks the range and the public key
 * is derived once. Keys::sign takes auxiliary bytes from a per-thread random pool, and
 * verify_schnorr takes parsed public keys from a per-thread cache. The library context, made on
 * first use, and the fork counter are the mutable-looking state that threads share; the pools and
 * caches need no lock.
 */
#include "relay/nostr/keys.hpp"

#include <pthread.h>

#include <atomic>
#include <cstring>

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include "relay/nostr/secp_context.hpp"

namespace relay::nostr {

namespace {

// Keys stores the library's key pair as raw bytes, and the casts below depend on the sizes being
// equal. A library with another size stops the build instead of writing past the array.
static_assert(sizeof(secp256k1_keypair) == 96);

secp256k1_keypair* as_keypair(std::array<std::uint8_t, 96>& raw) {
  return reinterpret_cast<secp256k1_keypair*>(raw.data());
}
const secp256k1_keypair* as_keypair(const std::array<std::uint8_t, 96>& raw) {
  return reinterpret_cast<const secp256k1_keypair*>(raw.data());
}

// Raised by one in a forked child, so that pools copied from the parent can be recognised as
// stale.
std::atomic<unsigned> fork_generation{0};

// Fresh auxiliary randomness for each signature, drawn from the system generator in blocks: its
// per-call cost is close to a tenth of a signature. Bytes handed out are wiped from the pool; a
// forked child refills rather than repeat its parent's bytes.
void fresh_aux(Bytes32& out) {
  struct Pool {
    std::array<std::uint8_t, 1024> bytes{};
    // Starting at the full size marks the pool as empty, so a thread's first call fills it.
    std::size_t used = 1024;
    unsigned generation = 0;
    ~Pool() { base::encode::secure_wipe(bytes.data(), bytes.size()); }
  };
  // A function-local static is initialised once per process, so the handler is registered a single
  // time, and before any pool is first filled.
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1); });
    return true;
  }();
  (void)registered;
  thread_local Pool pool;
  unsigned generation = fork_generation.load();
  // One fill serves 1024 / 32 = 32 signatures, and `used` lands exactly on 1024, so the copy below
  // never runs past the end. After a fork the child counts 1 while its copied pool still says 0,
  // which forces a refill.
  if (pool.used == pool.bytes.size() || pool.generation != generation) {
    base::encode::random_bytes(pool.bytes);
    pool.used = 0;
    pool.generation = generation;
  }
  std::memcpy(out.data(), pool.bytes.data() + pool.used, out.size());
  base::encode::secure_wipe(pool.bytes.data() + pool.used, out.size());
  pool.used += out.size();
}

}  // namespace

const secp256k1_context* secp_context() {
  // Created once and randomised against side channels; afterwards only read, so every thread
  // may sign and verify with it at once.
  static const secp256k1_context* const context = [] {
    secp256k1_context* made = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    unsigned char seed[32];
    base::encode::random_bytes(std::span<std::uint8_t>(seed, sizeof seed));
    // Stops the process rather than go on with a context that was not randomised.
    if (secp256k1_context_randomize(made, seed) != 1) std::abort();
    base::encode::secure_wipe(seed, sizeof seed);
    return made;
  }();
  return context;
}

base::Result<PublicKey> PublicKey::from_hex(std::string_view text) {
  if (text.size() != 64) return base::fail("public key must be 64 hex digits, got " + std::to_string(text.size()));
  // The length is already known to be right, so a failure here means a character that is not a hex
  // digit.
  auto bytes = base::encode::hex_decode_array<32>(text);
  if (!bytes) return base::fail("public key is not hexadecimal");
  return PublicKey(*bytes);
}

std::string PublicKey::to_hex() const { return base::encode::hex_encode(bytes_); }

base::Result<Keys> Keys::from_secret_bytes(const Bytes32& secret) {
  Keys keys;
  // The library refuses zero and values not below the group order, so a Keys handed out by this
  // function always holds a usable pair.
  if (secp256k1_keypair_create(secp_context(), as_keypair(keys.keypair_), secret.data()) != 1)
    return base::fail("secret key is out of range");
  secp256k1_xonly_pubkey xonly;
  Bytes32 out{};
  // The x-only form drops the parity of y; the key pair keeps what signing needs. Serialising once
  // here makes public_key() a plain read.
  if (secp256k1_keypair_xonly_pub(secp_context(), &xonly, nullptr, as_keypair(keys.keypair_)) != 1 ||
      secp256k1_xonly_pubkey_serialize(secp_context(), out.data(), &xonly) != 1)
    return base::fail("secret key is out of range");
  keys.public_key_ = PublicKey(out);
  return keys;
}

void Keys::copy_secret(SecretBytes& out) const {
  // A Keys can only be obtained with a pair the library accepted, so failure would mean damaged
  // memory, and no error is returned for it.
  if (secp256k1_keypair_sec(secp_context(), out.bytes.data(), as_keypair(keypair_)) != 1) std::abort();
}

base::Result<Keys> Keys::parse(std::string_view secret) {
  Bytes32 bytes{};
  // Only all-lower or all-upper prefixes are taken as nsec. A mixed one such as Nsec1 goes to the
  // hex branch and is refused there.
  if (secret.starts_with("nsec1") || secret.starts_with("NSEC1")) {
    auto decoded = base::encode::bech32_decode_bytes(secret);
    if (!decoded) return base::fail("invalid nsec key: " + decoded.error().message());
    // In bech32 the last 1 ends the prefix, so text that begins with nsec1 may still carry a
    // longer prefix, such as nsec1a.
    if (decoded->hrp != "nsec") return base::fail("invalid nsec key: wrong prefix");
    // Must come before the copy below, which reads 32 bytes whatever the payload's size.
    if (decoded->bytes.size() != 32) {
      base::encode::secure_wipe(decoded->bytes);
      return base::fail("invalid nsec key: payload must be 32 bytes");
    }
    std::memcpy(bytes.data(), decoded->bytes.data(), 32);
    base::encode::secure_wipe(decoded->bytes);
  } else {
    if (secret.size() != 64) return base::fail("secret key must be 64 hex digits or an nsec key");
    auto decoded = base::encode::hex_decode(secret);
    if (!decoded) return base::fail("secret key is not hexadecimal");
    std::memcpy(bytes.data(), decoded->data(), 32);
    base::encode::secure_wipe(*decoded);
  }
  auto keys = from_secret_bytes(bytes);
  // Runs whether or not the key was accepted; by now `keys` holds its own copy of the secret.
  base::encode::secure_wipe(bytes.data(), bytes.size());
  return keys;
}

Keys Keys::generate() {
  // A random draw is refused only when it is zero or not below the group order, a chance of about
  // 1 in 2^128, so the loop practically runs once.
  for (;;) {
    Bytes32 secret{};
    base::encode::random_bytes(secret);
    auto keys = from_secret_bytes(secret);
    base::encode::secure_wipe(secret.data(), secret.size());
    if (keys) return std::move(*keys);
  }
}

// Declaring the copy operations and the destructor leaves the class without move operations.
// std::move on a Keys therefore copies, and the source is wiped by its own destructor.
Keys::Keys(const Keys& other) : keypair_(other.keypair_), public_key_(other.public_key_) {}

Keys& Keys::operator=(const Keys& other) {
  keypair_ = other.keypair_;
  public_key_ = other.public_key_;
  return *this;
}

Keys::~Keys() { base::encode::secure_wipe(keypair_.data(), keypair_.size()); }

base::Result<SignatureBytes> Keys::sign(const Bytes32& digest) const {
  Bytes32 aux{};
  fresh_aux(aux);
  SignatureBytes sig{};
  bool ok = secp256k1_schnorrsig_sign32(secp_context(), sig.data(), digest.data(), as_keypair(keypair_), aux.data()) == 1;
  // Wiped before `ok` is examined, so the success and failure paths both clear it.
  base::encode::secure_wipe(aux.data(), aux.size());
  if (!ok) return base::fail("signing failed");
  return sig;
}

base::Result<SignatureBytes> Keys::sign_with_aux(base::encode::ByteView message, const Bytes32& aux) const {
  secp256k1_schnorrsig_extraparams params = SECP256K1_SCHNORRSIG_EXTRAPARAMS_INIT;
  // The library's field is a non-const pointer, but signing only reads the 32 bytes; they need to
  // live only until the call returns.
  params.ndata = const_cast<std::uint8_t*>(aux.data());
  SignatureBytes sig{};
  if (secp256k1_schnorrsig_sign_custom(secp_context(), sig.data(), message.data(), message.size(),
                                       as_keypair(keypair_), &params) != 1)
    return base::fail("signing failed");
  return sig;
}

namespace {

// Parsed keys of recent authors, per thread. Parsing takes a square root, an eighth of a
// verification; events mostly come from a few authors.
const secp256k1_xonly_pubkey* parsed_key(const PublicKey& key) {
  struct Entry {
    Bytes32 key{};
    secp256k1_xonly_pubkey parsed{};
    bool filled = false;
  };
  thread_local std::array<Entry, 16> cache;
  // The low four bits of the first byte choose the slot, so keys starting 0x3a and 0x7a share slot
  // 10 and replace each other. That is why the whole key is compared next.
  Entry& entry = cache[key.bytes()[0] & 15];
  if (entry.filled && entry.key == key.bytes()) return &entry.parsed;
  secp256k1_xonly_pubkey parsed;
  // Parsing into a local leaves the slot's earlier key usable when this one is bad. Bad keys are
  // not remembered and are parsed again each time.
  if (secp256k1_xonly_pubkey_parse(secp_context(), &parsed, key.bytes().data()) != 1) return nullptr;
  entry = Entry{key.bytes(), parsed, true};
  // Valid until the next call on this thread that fills the same slot, so callers must use it at
  // once and not keep it.
  return &entry.parsed;
}

}  // namespace

SchnorrCheck verify_schnorr(const PublicKey& key, base::encode::ByteView message,
                            std::span<const std::uint8_t, 64> signature) {
  const secp256k1_xonly_pubkey* xonly = parsed_key(key);
  if (xonly == nullptr) return SchnorrCheck::kBadKey;
  if (secp256k1_schnorrsig_verify(secp_context(), signature.data(), message.data(), message.size(), xonly) != 1)
    return SchnorrCheck::kBadSignature;
  return SchnorrCheck::kValid;
}

}  // namespace relay::nostr
