#include "svc-file/src/backup/pairing_exchange.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "toolkit/src/digest.h"
#include "toolkit/src/hex.h"

namespace orrelwick::svc_file {

const Ed25519Point kSpake2M = {0x15, 0xcf, 0xd1, 0x8e, 0x38, 0x59, 0x52, 0x98, 0x2b, 0x6a, 0x8f,
                               0x8c, 0x78, 0x54, 0x96, 0x3b, 0x58, 0xe3, 0x43, 0x88, 0xc8, 0xe6,
                               0xda, 0xe8, 0x91, 0xdb, 0x75, 0x64, 0x81, 0xa0, 0x23, 0x12};
const Ed25519Point kSpake2N = {0xf0, 0x4f, 0x2e, 0x7e, 0xb7, 0x34, 0xb2, 0xa8, 0xf8, 0xb4, 0x72,
                               0xea, 0xf9, 0xc3, 0xc6, 0x32, 0x57, 0x6a, 0xc6, 0x4a, 0xea, 0x65,
                               0x0b, 0x49, 0x6a, 0x8a, 0x20, 0xff, 0x00, 0xe5, 0x83, 0xc3};

namespace {

constexpr std::string_view kPasswordInfo = "SPAKE2 pw";
constexpr std::size_t kPasswordHkdfBytes = 48;

static_assert(crypto_core_ed25519_SCALARBYTES == 32 && crypto_core_ed25519_BYTES == 32);
static_assert(crypto_core_ed25519_NONREDUCEDSCALARBYTES == kSpake2RandomBytes);
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == 24);
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == 32);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == kSealTagBytes);

// libsodium must be initialised once before its primitives (and its random source) are used.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() { f_(); }

 private:
  F f_;
};

template <class T>
void wipe(T& value) {
  sodium_memzero(&value, sizeof value);
}

struct KdfFree {
  void operator()(EVP_KDF* kdf) const noexcept { EVP_KDF_free(kdf); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* ctx) const noexcept { EVP_KDF_CTX_free(ctx); }
};

// HKDF-SHA256 (RFC 5869) with an empty salt.
Result<void, std::string> hkdf_sha256(std::span<const std::uint8_t> ikm, std::string_view info,
                                      std::span<std::uint8_t> out) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
  if (!ctx) {
    ERR_clear_error();
    return unexpected(std::string("HKDF-SHA256 is not available"));
  }
  char digest[] = "SHA256";
  std::uint8_t no_salt = 0;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()),
                                        ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, &no_salt, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) <= 0) {
    ERR_clear_error();
    return unexpected(std::string("HKDF-SHA256 failed"));
  }
  return {};
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void append_u64_be(std::vector<std::uint8_t>& out, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void append_field(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> field) {
  append_u64_be(out, field.size());
  out.insert(out.end(), field.begin(), field.end());
}

PairingFailure refusal(PairingRefusal reason) { return PairingFailure{reason, {}}; }
PairingFailure internal(std::string message) { return PairingFailure{{}, std::move(message)}; }

}  // namespace

Result<Ed25519Scalar, std::string> spake2_password_scalar(std::span<const std::uint8_t> password) {
  std::array<std::uint8_t, kPasswordHkdfBytes> okm{};
  auto derived = hkdf_sha256(password, kPasswordInfo, okm);
  if (!derived) return unexpected(derived.error());
  // The output is a big-endian number; libsodium reduces little-endian 64-byte numbers.
  std::array<std::uint8_t, crypto_core_ed25519_NONREDUCEDSCALARBYTES> wide{};
  std::reverse_copy(okm.begin(), okm.end(), wide.begin());
  Ed25519Scalar pw{};
  crypto_core_ed25519_scalar_reduce(pw.data(), wide.data());
  wipe(okm);
  wipe(wide);
  return pw;
}

Ed25519Scalar spake2_reduce_wide(std::span<const std::uint8_t, kSpake2RandomBytes> wide) {
  Ed25519Scalar scalar{};
  crypto_core_ed25519_scalar_reduce(scalar.data(), wide.data());
  return scalar;
}

PairingSession::PairingSession(PairingSession&& other) noexcept
    : x(other.x),
      pw(other.pw),
      host_message(other.host_message),
      session_id(std::move(other.session_id)) {
  other.wipe();
}

PairingSession& PairingSession::operator=(PairingSession&& other) noexcept {
  if (this != &other) {
    x = other.x;
    pw = other.pw;
    host_message = other.host_message;
    session_id = std::move(other.session_id);
    other.wipe();
  }
  return *this;
}

PairingSession::~PairingSession() { wipe(); }

void PairingSession::wipe() {
  sodium_memzero(x.data(), x.size());
  sodium_memzero(pw.data(), pw.size());
}

Result<PairingSession, std::string> spake2_host_start(
    const PairingCode& password, std::span<const std::uint8_t, kSpake2RandomBytes> random) {
  if (!sodium_ready()) return unexpected(std::string("the crypto library could not start"));
  PairingSession session;
  auto pw = spake2_password_scalar(password.bytes);
  if (!pw) return unexpected(pw.error());
  session.pw = *pw;
  wipe(*pw);
  session.x = spake2_reduce_wide(random);

  Ed25519Point x_b{};
  Ed25519Point pw_m{};
  Ed25519Point blinded{};
  ScopeExit clean([&] {
    wipe(x_b);
    wipe(pw_m);
  });
  if (crypto_scalarmult_ed25519_base_noclamp(x_b.data(), session.x.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(pw_m.data(), session.pw.data(), kSpake2M.data()) != 0 ||
      crypto_core_ed25519_add(blinded.data(), x_b.data(), pw_m.data()) != 0)
    return unexpected(std::string("the host's SPAKE2 message could not be computed"));
  session.host_message[0] = kSpake2HostSide;
  std::copy(blinded.begin(), blinded.end(), session.host_message.begin() + 1);
  session.session_id = pairing_session_id(session.host_message);
  return session;
}

Result<Spake2Key, std::string> spake2_host_finish(const PairingSession& session,
                                                  const PairingCode& password,
                                                  std::span<const std::uint8_t> client_message) {
  if (!sodium_ready()) return unexpected(std::string("the crypto library could not start"));
  if (client_message.size() != kSpake2MessageBytes)
    return unexpected(std::string("the client message is not 33 bytes"));
  if (client_message[0] != kSpake2ClientSide)
    return unexpected(std::string("the client message does not carry the client's side byte"));
  const std::uint8_t* y = client_message.data() + 1;
  // Off-curve points and points outside the prime-order subgroup are refused here, so no
  // small-order component can leak bits of x.
  if (crypto_core_ed25519_is_valid_point(y) != 1)
    return unexpected(std::string("the client message is not a point of the group"));

  Ed25519Point pw_n{};
  Ed25519Point unblinded{};
  Ed25519Point shared{};
  ScopeExit clean([&] {
    wipe(pw_n);
    wipe(unblinded);
    wipe(shared);
  });
  if (crypto_scalarmult_ed25519_noclamp(pw_n.data(), session.pw.data(), kSpake2N.data()) != 0 ||
      crypto_core_ed25519_sub(unblinded.data(), y, pw_n.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(shared.data(), session.x.data(), unblinded.data()) != 0)
    return unexpected(std::string("the client message gives no usable shared point"));

  toolkit::Sha256 hash;
  hash.update(toolkit::sha256(std::span<const std::uint8_t>(password.bytes)));
  hash.update(toolkit::sha256(kPairingHostIdentity));
  hash.update(toolkit::sha256(kPairingClientIdentity));
  hash.update(std::span<const std::uint8_t>(session.host_message).subspan(1));
  hash.update(std::span<const std::uint8_t>(y, 32));
  hash.update(shared);
  return hash.finish();
}

std::string pairing_session_id(std::span<const std::uint8_t> host_message) {
  auto digest = toolkit::sha256(host_message);
  return toolkit::to_hex(std::span<const std::uint8_t>(digest).first(4));
}

std::vector<std::uint8_t> pairing_transcript(const PairingFingerprint& fingerprint,
                                             std::span<const std::uint8_t> client_message,
                                             std::span<const std::uint8_t> host_message) {
  std::string fingerprint_hex = toolkit::to_hex(fingerprint);
  std::vector<std::uint8_t> t;
  t.reserve(4 * 8 + kPairingLabel.size() + fingerprint_hex.size() + client_message.size() +
            host_message.size());
  append_field(t, bytes_of(kPairingLabel));
  append_field(t, bytes_of(fingerprint_hex));
  append_field(t, client_message);
  append_field(t, host_message);
  return t;
}

std::array<std::uint8_t, 32> derive_pairing_value(const Spake2Key& key, std::string_view purpose,
                                                  std::span<const std::uint8_t> transcript) {
  std::vector<std::uint8_t> message;
  message.reserve(kPairingLabel.size() + purpose.size() + transcript.size());
  auto label = bytes_of(kPairingLabel);
  auto purpose_bytes = bytes_of(purpose);
  message.insert(message.end(), label.begin(), label.end());
  message.insert(message.end(), purpose_bytes.begin(), purpose_bytes.end());
  message.insert(message.end(), transcript.begin(), transcript.end());
  return toolkit::hmac_sha256(key, message);
}

PairingKeys derive_pairing_keys(const Spake2Key& key, std::span<const std::uint8_t> transcript) {
  PairingKeys keys;
  derive_pairing_keys(key, transcript, keys);
  return keys;
}

void derive_pairing_keys(const Spake2Key& key, std::span<const std::uint8_t> transcript,
                         PairingKeys& keys) {
  keys.confirm_client = derive_pairing_value(key, kPurposeConfirmClient, transcript);
  keys.confirm_host = derive_pairing_value(key, kPurposeConfirmHost, transcript);
  keys.seal_key = derive_pairing_value(key, kPurposeSealKey, transcript);
  auto nonce = derive_pairing_value(key, kPurposeSealNonce, transcript);
  std::copy_n(nonce.begin(), keys.seal_nonce.size(), keys.seal_nonce.begin());
  wipe(nonce);
}

bool pairing_confirmation_matches(std::span<const std::uint8_t> expected,
                                  std::span<const std::uint8_t> received) {
  auto expected_tag = toolkit::hmac_sha256(expected, kPairingLabel);
  auto received_tag = toolkit::hmac_sha256(received, kPairingLabel);
  bool same = toolkit::constant_time_equal(expected_tag, received_tag);
  wipe(expected_tag);
  return same;
}

Result<std::vector<std::uint8_t>, std::string> seal_pairing_credential(
    std::string_view credential_text, const PairingKeys& keys,
    std::span<const std::uint8_t> transcript) {
  if (!sodium_ready()) return unexpected(std::string("the crypto library could not start"));
  std::vector<std::uint8_t> sealed(credential_text.size() + kSealTagBytes);
  unsigned long long sealed_size = 0;
  auto plain = bytes_of(credential_text);
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(
          sealed.data(), &sealed_size, plain.data(), plain.size(), transcript.data(),
          transcript.size(), nullptr, keys.seal_nonce.data(), keys.seal_key.data()) != 0 ||
      sealed_size != sealed.size())
    return unexpected(std::string("sealing failed"));
  return sealed;
}

std::string_view pairing_refusal_reason(PairingRefusal refusal) {
  switch (refusal) {
    case PairingRefusal::unknown_session:
      return "pair_unknown_session";
    case PairingRefusal::already_used:
      return "pair_already_used";
    case PairingRefusal::attempts_exhausted:
      return "pair_attempts_exhausted";
    case PairingRefusal::clock_backwards:
      return "pair_clock_backwards";
    case PairingRefusal::window_expired:
      return "pair_window_expired";
    case PairingRefusal::message_malformed:
      return "pair_message_malformed";
    case PairingRefusal::confirmation_failed:
      return "pair_confirmation_failed";
  }
  return "pair_refused";
}

PairingWindow::PairingWindow(PairingCredential credential, const PairingFingerprint& fingerprint,
                             const PairingCode& code, std::int64_t opened_at, RandomSource random)
    : credential_(std::move(credential)),
      fingerprint_(fingerprint),
      code_(code),
      opened_at_(opened_at),
      random_(std::move(random)) {
  (void)sodium_ready();
  if (!random_)
    random_ = [](std::span<std::uint8_t> out) { randombytes_buf(out.data(), out.size()); };
}

PairingWindow::~PairingWindow() {
  sodium_memzero(credential_.text.data(), credential_.text.size());
}

std::uint32_t PairingWindow::failures() const {
  std::lock_guard guard(lock_);
  return failures_;
}

bool PairingWindow::used() const {
  std::lock_guard guard(lock_);
  return used_;
}

void PairingWindow::set_wipe_witness_for_testing(WipeWitness witness) {
  std::lock_guard guard(lock_);
  witness_ = std::move(witness);
}

std::optional<PairingRefusal> PairingWindow::closed_reason(std::int64_t now) const {
  if (used_) return PairingRefusal::already_used;
  if (failures_ >= kPairingFailureLimit) return PairingRefusal::attempts_exhausted;
  if (now < opened_at_) return PairingRefusal::clock_backwards;
  // now >= opened_at_, so the unsigned difference is exact even at the ends of the range.
  if (static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(opened_at_) >=
      static_cast<std::uint64_t>(kPairingWindowSeconds))
    return PairingRefusal::window_expired;
  return std::nullopt;
}

void PairingWindow::count_failure() {
  if (failures_ != UINT32_MAX) ++failures_;
}

Result<PairingHelloReply, PairingFailure> PairingWindow::hello(
    std::span<const std::uint8_t> client_message, std::int64_t now) {
  std::lock_guard guard(lock_);
  if (auto closed = closed_reason(now)) return unexpected(refusal(*closed));

  std::array<std::uint8_t, kSpake2RandomBytes> random{};
  random_(random);
  auto session = spake2_host_start(code_, random);
  wipe(random);
  if (!session)
    return unexpected(internal("the pairing reply could not be built: " + session.error()));

  PairingHelloReply reply{session->host_message, session->session_id};
  session_ = std::move(*session);  // an unfinished earlier session is wiped as it goes
  client_message_.assign(client_message.begin(), client_message.end());
  host_message_.assign(reply.host_message.begin(), reply.host_message.end());
  return reply;
}

Result<PairingConfirmReply, PairingFailure> PairingWindow::confirm(
    std::string_view session_id, std::span<const std::uint8_t> client_confirmation,
    std::int64_t now) {
  std::lock_guard guard(lock_);
  if (!session_ || session_->session_id != session_id)
    return unexpected(refusal(PairingRefusal::unknown_session));
  if (auto closed = closed_reason(now)) return unexpected(refusal(*closed));

  // From here on the window holds no session, whatever the outcome.
  PairingSession session = std::move(*session_);
  session_.reset();
  Spake2Key key{};
  PairingKeys keys{};
  ScopeExit clean([&] {
    wipe(key);
    wipe(keys);
    session.wipe();
    if (witness_)
      witness_(std::span(reinterpret_cast<const std::uint8_t*>(&keys), sizeof keys), session.x);
  });

  auto finished = spake2_host_finish(session, code_, client_message_);
  if (!finished) {
    count_failure();
    return unexpected(refusal(PairingRefusal::message_malformed));
  }
  key = *finished;
  wipe(*finished);
  std::vector<std::uint8_t> transcript =
      pairing_transcript(fingerprint_, client_message_, host_message_);
  derive_pairing_keys(key, transcript, keys);

  if (!pairing_confirmation_matches(keys.confirm_client, client_confirmation)) {
    count_failure();
    return unexpected(refusal(PairingRefusal::confirmation_failed));
  }
  auto sealed = seal_pairing_credential(credential_.text, keys, transcript);
  if (!sealed) return unexpected(internal("the credentials could not be sealed"));

  used_ = true;
  PairingConfirmReply reply;
  reply.host_confirmation = keys.confirm_host;
  reply.sealed_bundle = std::move(*sealed);
  return reply;
}

}  // namespace orrelwick::svc_file
