/*
 * Hashes and authenticates bytes through OpenSSL's EVP interface, using algorithm objects fetched
 * once per process. The one-shot functions build what they need for a single call, while Sha256
 * keeps a context that is ready for input between calls. HmacSha256Key does its key work in the
 * constructor and keeps two unfinished hash states, which mac copies and never consumes. A failed
 * OpenSSL call ends in abort, so digests are returned without an error path; random_bytes alone
 * hands its failure to the caller.
 */
#include "toolkit/src/digest.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "toolkit/src/openssl.h"

namespace orrelwick::toolkit {

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// OpenSSL fails these calls only on allocation failure or a missing built-in algorithm;
// neither leaves anything sensible to return, so the process stops.
void require(int ok) {
  // OpenSSL reports success as exactly 1; 0 and negative results both count as failure.
  if (ok != 1) std::abort();
}

// The algorithms, looked up once: with EVP_sha256() every use looks its implementation up
// again, under a lock every thread shares. Held until the process ends.
const EVP_MD* sha256_md() {
  // C++ runs the initialiser of a static local once even when several threads arrive together, so
  // later calls only read the pointer.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) std::abort();
  return md;
}

EVP_MAC* hmac_algorithm() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
  if (mac == nullptr) std::abort();
  return mac;
}

}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  Sha256Digest out{};
  unsigned int len = 0;
  // A SHA-256 digest has a fixed size of 32 bytes, which is why len is received but not used.
  require(EVP_Digest(data.data(), data.size(), out.data(), &len, sha256_md(), nullptr));
  return out;
}

Sha256Digest sha256(std::string_view data) { return sha256(bytes_of(data)); }

// Defined here so that the header needs no OpenSSL types.
struct Sha256::Ctx {
  MdCtxHandle md{EVP_MD_CTX_new()};
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  if (!ctx_->md) std::abort();
  require(EVP_DigestInit_ex(ctx_->md.get(), sha256_md(), nullptr));
}

// These are defaulted here, not in the header, because unique_ptr can destroy a Ctx only where the
// type is complete. A moved-from hasher holds a null ctx_ and may only be destroyed or assigned
// to, as update and finish dereference it unchecked.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> data) {
  require(EVP_DigestUpdate(ctx_->md.get(), data.data(), data.size()));
}

void Sha256::update(std::string_view data) { update(bytes_of(data)); }

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  require(EVP_DigestFinal_ex(ctx_->md.get(), out.data(), &len));
  // A finalised context takes no more data until it is initialised again, so this step is what
  // lets the same object hash another message.
  require(EVP_DigestInit_ex(ctx_->md.get(), sha256_md(), nullptr));
  return out;
}

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  MacCtxHandle ctx(EVP_MAC_CTX_new(hmac_algorithm()));
  if (!ctx) std::abort();
  // A writable array, because the parameter constructor takes a char pointer. The parameter refers
  // to this buffer without copying it, so it must live until EVP_MAC_init returns; the size 0
  // makes OpenSSL measure the string.
  char digest_name[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_end(),
  };
  // An empty key is legal HMAC; OpenSSL wants a non-null pointer for it.
  static const std::uint8_t kEmpty = 0;
  require(EVP_MAC_init(ctx.get(), key.empty() ? &kEmpty : key.data(), key.size(), params));
  require(EVP_MAC_update(ctx.get(), data.data(), data.size()));
  Sha256Digest out{};
  std::size_t len = 0;
  require(EVP_MAC_final(ctx.get(), out.data(), &len, out.size()));
  return out;
}

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::string_view data) {
  return hmac_sha256(key, bytes_of(data));
}

// The inner state has absorbed the key block XORed with 0x36 and the outer one the block XORed
// with 0x5c. After construction they are only read, which is what allows mac to be const and to
// run in several threads.
struct HmacSha256Key::States {
  MdCtxHandle inner{EVP_MD_CTX_new()};
  MdCtxHandle outer{EVP_MD_CTX_new()};
};

HmacSha256Key::HmacSha256Key(std::span<const std::uint8_t> key)
    : states_(std::make_unique<States>()) {
  if (!states_->inner || !states_->outer) std::abort();
  constexpr std::size_t kBlock = 64;
  std::array<std::uint8_t, kBlock> block{};
  // HMAC works on a key of exactly one 64-byte block. A 65-byte key becomes its 32-byte digest
  // followed by 32 zeros, while a 64-byte key is used as it is and a shorter one is filled up with
  // zeros.
  if (key.size() > kBlock) {
    const Sha256Digest hashed = sha256(key);
    std::copy(hashed.begin(), hashed.end(), block.begin());
  } else {
    std::copy(key.begin(), key.end(), block.begin());
  }
  std::array<std::uint8_t, kBlock> pad{};
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x36;
  require(EVP_DigestInit_ex(states_->inner.get(), sha256_md(), nullptr));
  require(EVP_DigestUpdate(states_->inner.get(), pad.data(), pad.size()));
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x5c;
  require(EVP_DigestInit_ex(states_->outer.get(), sha256_md(), nullptr));
  require(EVP_DigestUpdate(states_->outer.get(), pad.data(), pad.size()));
  // An ordinary fill of arrays that are about to go out of scope may be optimised away;
  // OPENSSL_cleanse is not.
  OPENSSL_cleanse(block.data(), block.size());
  OPENSSL_cleanse(pad.data(), pad.size());
}

HmacSha256Key::HmacSha256Key(HmacSha256Key&&) noexcept = default;
HmacSha256Key& HmacSha256Key::operator=(HmacSha256Key&&) noexcept = default;
HmacSha256Key::~HmacSha256Key() = default;

Sha256Digest HmacSha256Key::mac(std::string_view data) const {
  // One scratch context per thread, reused: copying a state into it allocates nothing.
  thread_local MdCtxHandle scratch{EVP_MD_CTX_new()};
  if (!scratch) std::abort();
  Sha256Digest inner{};
  unsigned int len = 0;
  // Copying replaces whatever the previous call on this thread left in scratch. The one context
  // serves both passes because the inner digest is already in its own array when the outer state
  // is copied in.
  require(EVP_MD_CTX_copy_ex(scratch.get(), states_->inner.get()));
  require(EVP_DigestUpdate(scratch.get(), data.data(), data.size()));
  require(EVP_DigestFinal_ex(scratch.get(), inner.data(), &len));
  Sha256Digest out{};
  require(EVP_MD_CTX_copy_ex(scratch.get(), states_->outer.get()));
  require(EVP_DigestUpdate(scratch.get(), inner.data(), inner.size()));
  require(EVP_DigestFinal_ex(scratch.get(), out.data(), &len));
  return out;
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // The sizes must match before the comparison, which reads a.size() bytes from both sides.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<void, OsError> random_bytes(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked for, so each round continues at filled. An empty
  // buffer succeeds without a system call.
  while (filled < out.size()) {
    const ssize_t got = getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return unexpected(OsError::last());
    }
    filled += static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace orrelwick::toolkit
