/*
 * Turns a typed pairing code into a decoded host credential by way of two POST requests and a
 * password-based key exchange. pair_with_host drives it: PairingSideB::start makes the message for
 * the hello, finish turns the host's reply into keys and a confirmation, and open checks the
 * host's own confirmation before it unseals the bundle. That order is required, since finish uses
 * the scalars and message stored by start, and open refuses until finish has succeeded. The
 * certificate fingerprint from the first connection runs through it all: it goes into the
 * transcript, pins the second connection and is compared with the credential at the end.
 */
#include "client/src/pairing.h"

#include <sodium.h>
#include <unistd.h>

#include <utility>

#include "client/src/http.h"
#include "toolkit/src/digest.h"
#include "toolkit/src/hex.h"
#include "toolkit/src/json.h"
#include "toolkit/src/secret_bytes.h"
#include "toolkit/src/text.h"

namespace orrelwick::client {

namespace {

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
  request.body = toolkit::dump_json_lossy(body);
  auto response = exchange(connection, request);
  // Covers everything exchange can fail with, so an answer that is not HTTP also ends up as
  // Kind::connect.
  if (!response) return unexpected(error(PairingError::Kind::connect, response.error().message));
  // A body that does not parse becomes a null value instead of an early return, so that the status
  // is judged first and a 403 with a plain text body still reports as refused.
  auto parsed = toolkit::parse_json(response->body).value_or(nlohmann::json());
  std::string said;
  if (parsed.is_object() && parsed.contains("error") && parsed["error"].is_string())
    said = parsed["error"].get<std::string>();
  if (response->status == 403)
    return unexpected(error(PairingError::Kind::refused,
                            "the host refused the pairing (" + said +
                                "): the code may be wrong, or the host's pairing window has "
                                "closed; start the host again with --pair for a new code"));
  // With status 500 and {"error":"busy"} from /pair/hello the text is "/pair/hello was answered
  // 500: busy"; without an error string it stops after 500.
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

// Reads a hex string member as bytes. A missing member and one of another type give the same
// "lacks" error. The length is not checked here: spake2_key judges the host message, and open
// compares the whole confirmation.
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
  if (!toolkit::pairing_crypto_ready())
    return unexpected(std::string("the crypto library could not start"));
  auto pw = toolkit::spake2_password_scalar(password);
  if (!pw) return unexpected(pw.error());
  PairingSideB side;
  side.password_ = password;
  side.pw_ = *pw;
  toolkit::wipe(*pw);
  std::array<std::uint8_t, toolkit::kSpake2RandomBytes> wide{};
  if (random) {
    wide = *random;
    // Wipes only this function's copy, because random was passed by value; the caller's array is
    // still the caller's to clear.
    toolkit::wipe(*random);
  } else {
    randombytes_buf(wide.data(), wide.size());
  }
  // Reducing 64 bytes instead of 32 keeps the scalar very close to uniform: a 512-bit number taken
  // modulo a group order of about 252 bits leaves a negligible bias.
  side.y_ = toolkit::spake2_reduce_wide(wide);
  toolkit::wipe(wide);
  auto message = toolkit::spake2_message(toolkit::Spake2Side::client, side.y_, side.pw_);
  if (!message) return unexpected(std::string("the client's SPAKE2 message could not be computed"));
  side.message_ = *message;
  return side;
}

// The fixed-size secrets are copied, not moved, so the source would still hold them; wiping it
// leaves one live copy. The wipe also clears the source's finished_, so open on a moved-from
// object refuses. It must stay in the body, after the initialisers have read the source.
PairingSideB::PairingSideB(PairingSideB&& other) noexcept
    : password_(other.password_),
      y_(other.y_),
      pw_(other.pw_),
      message_(other.message_),
      transcript_(std::move(other.transcript_)),
      keys_(other.keys_),
      finished_(other.finished_) {
  other.wipe();
}

PairingSideB::~PairingSideB() { wipe(); }

// Leaves message_ and transcript_ alone, as they are built from the two exchanged messages and the
// certificate fingerprint, not from the secrets directly. Clearing finished_ keeps open from
// working with wiped keys.
void PairingSideB::wipe() {
  toolkit::wipe(password_);
  toolkit::wipe(y_);
  toolkit::wipe(pw_);
  toolkit::wipe(keys_);
  finished_ = false;
}

Result<PairingSideB::Confirmation, std::string> PairingSideB::finish(
    std::span<const std::uint8_t> host_message, const Fingerprint& seen) {
  auto key =
      toolkit::spake2_key(toolkit::Spake2Side::client, y_, pw_, password_, message_, host_message);
  if (!key) {
    switch (key.error()) {
      case toolkit::Spake2Fault::wrong_size:
      case toolkit::Spake2Fault::wrong_side:
        return unexpected(std::string("the host's SPAKE2 message is not 33 bytes from side A"));
      case toolkit::Spake2Fault::not_a_point:
        return unexpected(std::string("the host's SPAKE2 message is not a point of the group"));
      case toolkit::Spake2Fault::no_shared_point:
        break;
    }
    return unexpected(std::string("the host's SPAKE2 message gives no usable shared point"));
  }
  // The host has to arrive at the same transcript for the keys to agree, so the order of these
  // arguments is part of the protocol.
  transcript_ = toolkit::pairing_transcript(seen, message_, host_message);
  toolkit::derive_pairing_keys(*key, transcript_, keys_);
  toolkit::wipe(*key);
  finished_ = true;
  // The caller gets a copy that wipe does not reach; pair_with_host clears its own after sending
  // it.
  return keys_.confirm_client;
}

Result<std::string, std::string> PairingSideB::open(
    std::span<const std::uint8_t> host_confirmation,
    std::span<const std::uint8_t> sealed_bundle) const {
  if (!finished_) return unexpected(std::string("the exchange has not been finished"));
  // Exactly the 32 bytes: unlike the host, the client does not compare as HMAC keys, so a
  // lengthened confirmation is refused.
  if (!toolkit::constant_time_equal(host_confirmation, keys_.confirm_host))
    return unexpected(std::string(
        "the host's confirmation does not match: it does not know this code, or something "
        "between us changed the exchange"));
  // Reached only once the confirmation has matched, so the bundle of a host that failed that check
  // is never opened.
  return toolkit::open_pairing_credential(sealed_bundle, keys_, transcript_);
}

Result<PairedHost, PairingError> pair_with_host(std::string_view address, std::uint16_t port,
                                                std::string_view code_text, ConnectOptions options,
                                                std::optional<std::string> device_name) {
  auto password = parse_pairing_code(code_text);
  if (!password) return unexpected(error(PairingError::Kind::bad_code, password.error()));
  auto side = PairingSideB::start(*password);
  // start has stored its own copy by now. Wiping before the check below covers the failure path as
  // well.
  toolkit::wipe(*password);
  if (!side) return unexpected(error(PairingError::Kind::protocol, side.error()));

  // Hello: any certificate is accepted here and recorded; the transcript binds it.
  auto first = PinnedConnection::open_unpinned(address, port, options);
  if (!first) return unexpected(error(PairingError::Kind::connect, first.error().message));
  const Fingerprint seen = first->peer_fingerprint();
  auto hello = post_json(*first, "/pair/hello", {{"client_msg", toolkit::to_hex(side->message())}});
  if (!hello) return unexpected(hello.error());
  auto host_msg = hex_field(*hello, "host_msg");
  if (!host_msg) return unexpected(host_msg.error());
  // This iterator points into *hello, which must stay alive and unchanged until confirm_body has
  // been built.
  auto session_id = hello->find("session_id");
  if (session_id == hello->end() || !session_id->is_string())
    return unexpected(error(PairingError::Kind::protocol, "the host's answer lacks session_id"));

  auto confirmation = side->finish(*host_msg, seen);
  if (!confirmation) return unexpected(error(PairingError::Kind::protocol, confirmation.error()));

  // Confirm: the same certificate, pinned this time.
  auto second = PinnedConnection::open(address, port, seen, options);
  // A different certificate on this connection is a pin mismatch in the TLS layer and is reported
  // here as Kind::connect.
  if (!second) return unexpected(error(PairingError::Kind::connect, second.error().message));
  nlohmann::json confirm_body = {{"session_id", session_id->get<std::string>()},
                                 {"client_confirmation", toolkit::to_hex(*confirmation)}};
  if (device_name) confirm_body["device_name"] = *device_name;
  auto confirmed = post_json(*second, "/pair/confirm", confirm_body);
  // Done before the result is examined, so a failed request also leaves no confirmation in this
  // variable.
  toolkit::wipe(*confirmation);
  if (!confirmed) return unexpected(confirmed.error());
  auto host_confirmation = hex_field(*confirmed, "host_confirmation");
  if (!host_confirmation) return unexpected(host_confirmation.error());
  auto sealed = hex_field(*confirmed, "sealed_bundle");
  if (!sealed) return unexpected(sealed.error());

  auto text = side->open(*host_confirmation, *sealed);
  if (!text) return unexpected(error(PairingError::Kind::host_unproven, text.error()));
  auto credential = decode_credential(*text);
  if (!credential) return unexpected(error(PairingError::Kind::credential, credential.error()));
  // The exchange has proved the host knows the code; this check makes sure that the credential to
  // be stored pins the very certificate that was seen.
  if (credential->fingerprint != seen)
    return unexpected(error(PairingError::Kind::credential,
                            "the credential names certificate " +
                                fingerprint_text(credential->fingerprint) +
                                ", but the host presented " + fingerprint_text(seen)));
  auto endpoint = credential_endpoint(*credential);
  if (!endpoint) return unexpected(error(PairingError::Kind::credential, endpoint.error()));
  return PairedHost{std::move(*text), std::move(*credential), std::move(*endpoint)};
}

std::optional<std::string> this_machine_name() {
  // Zero-filled, and gethostname is given one byte less, so the text is terminated even when a
  // long name is cut off.
  char buffer[256] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return std::nullopt;
  const auto decoded = toolkit::decode_utf8(buffer);
  if (!decoded) return std::nullopt;
  std::string name;
  std::size_t kept = 0;
  for (char32_t c : *decoded) {
    // Skips C0 controls, DEL and the C1 range, and the Unicode line and paragraph separators.
    // Skipped characters do not count towards the limit.
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029) continue;
    // Counts code points, not bytes: the first 64 see kept at 0 to 63 and are appended, and the
    // 65th ends the loop.
    if (kept++ == 64) break;
    toolkit::append_utf8(name, c);
  }
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace orrelwick::client
