#include "client/src/pairing.h"

#include <sodium.h>

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "client/src/http.h"
#include "toolkit/src/digest.h"
#include "toolkit/src/hex.h"

namespace orrelwick::client {

namespace {

constexpr std::string_view kLabel = "orrelwick/pairing/spake2/v1";
constexpr std::string_view kHostIdentity = "orrelwick-host";
constexpr std::string_view kClientIdentity = "orrelwick-client";
constexpr std::uint8_t kHostSide = 0x41;
constexpr std::uint8_t kClientSide = 0x42;
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;

// The blinding points of side A (M) and side B (N).
constexpr std::array<std::uint8_t, 32> kM = {
    0x15, 0xcf, 0xd1, 0x8e, 0x38, 0x59, 0x52, 0x98, 0x2b, 0x6a, 0x8f, 0x8c, 0x78, 0x54, 0x96, 0x3b,
    0x58, 0xe3, 0x43, 0x88, 0xc8, 0xe6, 0xda, 0xe8, 0x91, 0xdb, 0x75, 0x64, 0x81, 0xa0, 0x23, 0x12};
constexpr std::array<std::uint8_t, 32> kN = {
    0xf0, 0x4f, 0x2e, 0x7e, 0xb7, 0x34, 0xb2, 0xa8, 0xf8, 0xb4, 0x72, 0xea, 0xf9, 0xc3, 0xc6, 0x32,
    0x57, 0x6a, 0xc6, 0x4a, 0xea, 0x65, 0x0b, 0x49, 0x6a, 0x8a, 0x20, 0xff, 0x00, 0xe5, 0x83, 0xc3};

template <class T>
void zero(T& value) {
  sodium_memzero(&value, sizeof value);
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void append(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void append_field(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> field) {
  for (int shift = 56; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(field.size()) >> shift));
  append(out, field);
}

// RFC 5869 with an empty salt, written out over HMAC-SHA256.
std::array<std::uint8_t, 48> hkdf_48(std::span<const std::uint8_t> ikm, std::string_view info) {
  auto prk = toolkit::hmac_sha256(std::span<const std::uint8_t>(), ikm);
  std::array<std::uint8_t, 48> okm{};
  std::vector<std::uint8_t> block;
  toolkit::Sha256Digest t{};
  for (std::uint8_t i = 1; i <= 2; ++i) {
    block.clear();
    if (i > 1) append(block, t);
    append(block, bytes_of(info));
    block.push_back(i);
    t = toolkit::hmac_sha256(prk, block);
    std::copy_n(t.begin(), i == 1 ? 32 : 16, okm.begin() + (i - 1) * 32);
  }
  zero(prk);
  zero(t);
  sodium_memzero(block.data(), block.size());
  return okm;
}

std::array<std::uint8_t, 32> password_scalar(const PairingPassword& password) {
  auto okm = hkdf_48(password, "SPAKE2 pw");
  std::array<std::uint8_t, 64> wide{};
  std::reverse_copy(okm.begin(), okm.end(), wide.begin());  // big-endian in, little-endian out
  std::array<std::uint8_t, 32> pw{};
  crypto_core_ed25519_scalar_reduce(pw.data(), wide.data());
  zero(okm);
  zero(wide);
  return pw;
}

std::array<std::uint8_t, 32> derive(const toolkit::Sha256Digest& key, std::string_view purpose,
                                    std::span<const std::uint8_t> transcript) {
  std::vector<std::uint8_t> message;
  append(message, bytes_of(kLabel));
  append(message, bytes_of(purpose));
  append(message, transcript);
  return toolkit::hmac_sha256(key, message);
}

PairingError error(PairingError::Kind kind, std::string message) {
  return PairingError{kind, std::move(message)};
}

// One request on its own connection: JSON in, the JSON object of a 200 out.
Result<nlohmann::json, PairingError> post_json(PinnedConnection& connection, std::string_view path,
                                               const nlohmann::json& body) {
  HttpRequest request;
  request.method = "POST";
  request.path = std::string(path);
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = body.dump();
  auto response = exchange(connection, request);
  if (!response) return unexpected(error(PairingError::Kind::connect, response.error().message));
  auto parsed = nlohmann::json::parse(response->body, nullptr, false);
  std::string said;
  if (parsed.is_object() && parsed.contains("error") && parsed["error"].is_string())
    said = parsed["error"].get<std::string>();
  if (response->status == 403)
    return unexpected(error(PairingError::Kind::refused,
                            "the host refused the pairing (" + said +
                                "): the code may be wrong, or the host's pairing window has "
                                "closed; start the host again with --pair for a new code"));
  if (response->status != 200)
    return unexpected(
        error(PairingError::Kind::protocol, std::string(path) + " was answered " +
                                                std::to_string(response->status) +
                                                (said.empty() ? std::string() : ": " + said)));
  if (!parsed.is_object())
    return unexpected(
        error(PairingError::Kind::protocol, std::string(path) + " did not answer a JSON object"));
  return parsed;
}

Result<std::vector<std::uint8_t>, PairingError> hex_field(const nlohmann::json& object,
                                                          std::string_view name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string())
    return unexpected(
        error(PairingError::Kind::protocol, "the host's answer lacks " + std::string(name)));
  auto bytes = toolkit::from_hex(it->get<std::string>());
  if (!bytes)
    return unexpected(error(PairingError::Kind::protocol,
                            "the host's " + std::string(name) + " is not hexadecimal"));
  return std::move(*bytes);
}

}  // namespace

Result<PairingSideB, std::string> PairingSideB::start(
    const PairingPassword& password, std::optional<std::array<std::uint8_t, 64>> random) {
  if (sodium_init() < 0) return unexpected(std::string("the crypto library could not start"));
  PairingSideB side;
  side.password_ = password;
  side.pw_ = password_scalar(password);
  std::array<std::uint8_t, 64> wide{};
  if (random) {
    wide = *random;
    zero(*random);
  } else {
    randombytes_buf(wide.data(), wide.size());
  }
  crypto_core_ed25519_scalar_reduce(side.y_.data(), wide.data());
  zero(wide);

  std::array<std::uint8_t, 32> y_b{}, pw_n{}, blinded{};
  bool ok = crypto_scalarmult_ed25519_base_noclamp(y_b.data(), side.y_.data()) == 0 &&
            crypto_scalarmult_ed25519_noclamp(pw_n.data(), side.pw_.data(), kN.data()) == 0 &&
            crypto_core_ed25519_add(blinded.data(), y_b.data(), pw_n.data()) == 0;
  zero(y_b);
  zero(pw_n);
  if (!ok) return unexpected(std::string("the client's SPAKE2 message could not be computed"));
  side.message_[0] = kClientSide;
  std::copy(blinded.begin(), blinded.end(), side.message_.begin() + 1);
  return side;
}

PairingSideB::PairingSideB(PairingSideB&& other) noexcept
    : password_(other.password_),
      y_(other.y_),
      pw_(other.pw_),
      message_(other.message_),
      transcript_(std::move(other.transcript_)),
      confirm_client_(other.confirm_client_),
      confirm_host_(other.confirm_host_),
      seal_key_(other.seal_key_),
      seal_nonce_(other.seal_nonce_),
      finished_(other.finished_) {
  other.wipe();
}

PairingSideB::~PairingSideB() { wipe(); }

void PairingSideB::wipe() {
  zero(password_);
  zero(y_);
  zero(pw_);
  zero(confirm_client_);
  zero(confirm_host_);
  zero(seal_key_);
  zero(seal_nonce_);
  finished_ = false;
}

Result<PairingSideB::Confirmation, std::string> PairingSideB::finish(
    std::span<const std::uint8_t> host_message, const Fingerprint& seen) {
  if (host_message.size() != 33 || host_message[0] != kHostSide)
    return unexpected(std::string("the host's SPAKE2 message is not 33 bytes from side A"));
  const std::uint8_t* x = host_message.data() + 1;
  if (crypto_core_ed25519_is_valid_point(x) != 1)
    return unexpected(std::string("the host's SPAKE2 message is not a point of the group"));
  std::array<std::uint8_t, 32> pw_m{}, unblinded{}, shared{};
  bool ok = crypto_scalarmult_ed25519_noclamp(pw_m.data(), pw_.data(), kM.data()) == 0 &&
            crypto_core_ed25519_sub(unblinded.data(), x, pw_m.data()) == 0 &&
            crypto_scalarmult_ed25519_noclamp(shared.data(), y_.data(), unblinded.data()) == 0;
  zero(pw_m);
  zero(unblinded);
  if (!ok) {
    zero(shared);
    return unexpected(std::string("the host's SPAKE2 message gives no usable shared point"));
  }
  toolkit::Sha256 hash;
  hash.update(toolkit::sha256(std::span<const std::uint8_t>(password_)));
  hash.update(toolkit::sha256(kHostIdentity));
  hash.update(toolkit::sha256(kClientIdentity));
  hash.update(std::span<const std::uint8_t>(x, 32));
  hash.update(std::span<const std::uint8_t>(message_).subspan(1));
  hash.update(shared);
  toolkit::Sha256Digest key = hash.finish();
  zero(shared);

  const std::string fingerprint_hex = toolkit::to_hex(seen);
  transcript_.clear();
  append_field(transcript_, bytes_of(kLabel));
  append_field(transcript_, bytes_of(fingerprint_hex));
  append_field(transcript_, message_);
  append_field(transcript_, host_message);

  confirm_client_ = derive(key, "confirm/client-to-host", transcript_);
  confirm_host_ = derive(key, "confirm/host-to-client", transcript_);
  seal_key_ = derive(key, "seal/credentials", transcript_);
  auto nonce = derive(key, "seal/nonce", transcript_);
  std::copy_n(nonce.begin(), seal_nonce_.size(), seal_nonce_.begin());
  zero(nonce);
  zero(key);
  finished_ = true;
  return confirm_client_;
}

Result<std::string, std::string> PairingSideB::open(
    std::span<const std::uint8_t> host_confirmation,
    std::span<const std::uint8_t> sealed_bundle) const {
  if (!finished_) return unexpected(std::string("the exchange has not been finished"));
  if (host_confirmation.size() != confirm_host_.size() ||
      sodium_memcmp(host_confirmation.data(), confirm_host_.data(), confirm_host_.size()) != 0)
    return unexpected(std::string(
        "the host's confirmation does not match: it does not know this code, or something "
        "between us changed the exchange"));
  if (sealed_bundle.size() < kTagBytes)
    return unexpected(std::string("the sealed credential is shorter than its tag"));
  std::string plain(sealed_bundle.size() - kTagBytes, '\0');
  unsigned long long plain_size = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(plain.data()), &plain_size, nullptr,
          sealed_bundle.data(), sealed_bundle.size(), transcript_.data(), transcript_.size(),
          seal_nonce_.data(), seal_key_.data()) != 0)
    return unexpected(std::string("the sealed credential failed its authentication check"));
  plain.resize(plain_size);
  return plain;
}

Result<PairedHost, PairingError> pair_with_host(std::string_view address, std::uint16_t port,
                                                std::string_view code_text,
                                                ConnectOptions options) {
  auto password = parse_pairing_code(code_text);
  if (!password) return unexpected(error(PairingError::Kind::bad_code, password.error()));
  auto side = PairingSideB::start(*password);
  zero(*password);
  if (!side) return unexpected(error(PairingError::Kind::protocol, side.error()));

  // Hello: any certificate is accepted here and recorded; the transcript binds it.
  auto first = PinnedConnection::open_unpinned(address, port, options);
  if (!first) return unexpected(error(PairingError::Kind::connect, first.error().message));
  const Fingerprint seen = first->peer_fingerprint();
  auto hello = post_json(*first, "/pair/hello", {{"client_msg", toolkit::to_hex(side->message())}});
  if (!hello) return unexpected(hello.error());
  auto host_msg = hex_field(*hello, "host_msg");
  if (!host_msg) return unexpected(host_msg.error());
  auto session_id = hello->find("session_id");
  if (session_id == hello->end() || !session_id->is_string())
    return unexpected(error(PairingError::Kind::protocol, "the host's answer lacks session_id"));

  auto confirmation = side->finish(*host_msg, seen);
  if (!confirmation) return unexpected(error(PairingError::Kind::protocol, confirmation.error()));

  // Confirm: the same certificate, pinned this time.
  auto second = PinnedConnection::open(address, port, seen, options);
  if (!second) return unexpected(error(PairingError::Kind::connect, second.error().message));
  auto confirmed = post_json(*second, "/pair/confirm",
                             {{"session_id", session_id->get<std::string>()},
                              {"client_confirmation", toolkit::to_hex(*confirmation)}});
  zero(*confirmation);
  if (!confirmed) return unexpected(confirmed.error());
  auto host_confirmation = hex_field(*confirmed, "host_confirmation");
  if (!host_confirmation) return unexpected(host_confirmation.error());
  auto sealed = hex_field(*confirmed, "sealed_bundle");
  if (!sealed) return unexpected(sealed.error());

  auto text = side->open(*host_confirmation, *sealed);
  if (!text) return unexpected(error(PairingError::Kind::host_unproven, text.error()));
  auto credential = decode_credential(*text);
  if (!credential) return unexpected(error(PairingError::Kind::credential, credential.error()));
  if (credential->fingerprint != seen)
    return unexpected(error(PairingError::Kind::credential,
                            "the credential names certificate " +
                                fingerprint_text(credential->fingerprint) +
                                ", but the host presented " + fingerprint_text(seen)));
  auto endpoint = credential_endpoint(*credential);
  if (!endpoint) return unexpected(error(PairingError::Kind::credential, endpoint.error()));
  return PairedHost{std::move(*text), std::move(*credential), std::move(*endpoint)};
}

}  // namespace orrelwick::client
