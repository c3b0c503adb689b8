/*
 * Runs the host's half of a SPAKE2 pairing inside a window limited by one success, a failure count
 * and a clock. hello draws a fresh scalar through spake2_host_start and keeps the session together
 * with the client's message; confirm takes that session, finishes the key, checks the client's
 * confirmation and seals a credential. The window's lock is held through each of these two calls,
 * the issuer's work included, so of several confirms arriving together at most one succeeds. A
 * confirm that gets past the session and window checks uses its session up, so after a failure the
 * client starts again at hello.
 */
#include "svc-file/src/backup/pairing_exchange.h"

#include <sodium.h>

#include <utility>

#include "toolkit/src/secret_bytes.h"

namespace orrelwick::svc_file {

namespace {

// Runs f_ on every way out of the enclosing scope, early returns included. Copying is deleted
// because a copy would run the cleanup twice. Guards run in reverse order of declaration, so each
// must be declared after the variables it captures by reference.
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

// A PairingFailure carries either a reason or a message: refusal() leaves the message empty,
// internal() leaves the reason unset.
PairingFailure refusal(PairingRefusal reason) { return PairingFailure{reason, {}}; }
PairingFailure internal(std::string message) { return PairingFailure{{}, std::move(message)}; }

}  // namespace

// The scalars are copied, so without the wipe the source would keep a second set of the secrets.
PairingSession::PairingSession(PairingSession&& other) noexcept
    : x(other.x),
      pw(other.pw),
      host_message(other.host_message),
      session_id(std::move(other.session_id)) {
  other.wipe();
}

// Self-assignment has to do nothing: carried through, it would end by wiping the scalars it had
// just assigned.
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

// Covers the two secrets only; the host's message and the session id go to the client in hello's
// reply. Calling it twice does no harm.
void PairingSession::wipe() {
  sodium_memzero(x.data(), x.size());
  sodium_memzero(pw.data(), pw.size());
}

// A failure after the session exists leaves through its destructor, which wipes the scalars set so
// far. The session id is derived from the host's message, so it has to be computed last.
Result<PairingSession, std::string> spake2_host_start(
    const PairingCode& password, std::span<const std::uint8_t, kSpake2RandomBytes> random) {
  if (!toolkit::pairing_crypto_ready())
    return unexpected(std::string("the crypto library could not start"));
  PairingSession session;
  auto pw = spake2_password_scalar(password.bytes);
  if (!pw) return unexpected(pw.error());
  session.pw = *pw;
  // session.pw is a copy, so the result it came from must be cleared separately.
  toolkit::wipe(*pw);
  session.x = spake2_reduce_wide(random);
  auto message = toolkit::spake2_message(toolkit::Spake2Side::host, session.x, session.pw);
  if (!message) return unexpected(std::string("the host's SPAKE2 message could not be computed"));
  session.host_message = *message;
  session.session_id = pairing_session_id(session.host_message);
  return session;
}

// Gives each fault its own text, but confirm drops the text and answers message_malformed for all
// of them.
Result<Spake2Key, std::string> spake2_host_finish(const PairingSession& session,
                                                  const PairingCode& password,
                                                  std::span<const std::uint8_t> client_message) {
  auto key = toolkit::spake2_key(toolkit::Spake2Side::host, session.x, session.pw, password.bytes,
                                 session.host_message, client_message);
  if (key) return *key;
  switch (key.error()) {
    case toolkit::Spake2Fault::wrong_size:
      return unexpected(std::string("the client message is not 33 bytes"));
    case toolkit::Spake2Fault::wrong_side:
      return unexpected(std::string("the client message does not carry the client's side byte"));
    case toolkit::Spake2Fault::not_a_point:
      return unexpected(std::string("the client message is not a point of the group"));
    case toolkit::Spake2Fault::no_shared_point:
      break;
  }
  return unexpected(std::string("the client message gives no usable shared point"));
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

// The crypto library is started before the default random source is chosen, because
// randombytes_buf belongs to it. The result is ignored here since spake2_host_start checks it
// again for each hello.
PairingWindow::PairingWindow(PairingCredential credential, const PairingFingerprint& fingerprint,
                             const PairingCode& code, std::int64_t opened_at, RandomSource random)
    : credential_(std::move(credential)),
      fingerprint_(fingerprint),
      code_(code),
      opened_at_(opened_at),
      random_(std::move(random)) {
  (void)toolkit::pairing_crypto_ready();
  if (!random_)
    random_ = [](std::span<std::uint8_t> out) { randombytes_buf(out.data(), out.size()); };
}

// The window's own credential is kept until now because any confirm may still need to seal it; a
// pending session wipes itself in its own destructor.
PairingWindow::~PairingWindow() {
  sodium_memzero(credential_.text.data(), credential_.text.size());
}

std::optional<PairingRefusal> PairingWindow::ended(std::int64_t now) const {
  std::lock_guard guard(lock_);
  const auto reason = closed_reason(now);
  // A clock set back ends nothing: the window opens again when it catches up.
  if (reason == PairingRefusal::clock_backwards) return std::nullopt;
  return reason;
}

std::string PairingWindow::paired_client() const {
  std::lock_guard guard(lock_);
  return paired_client_;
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

// The order decides which reason wins when several hold: a used window stays already_used after
// its time has run out. With opened_at_ 1000, a now of 999 gives clock_backwards, 1299 is still
// open (299 < 300) and 1300 gives window_expired.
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

// The client's message is stored unchecked; a malformed one is found in confirm and costs an
// attempt there. hello counts no failures, and if it fails, an earlier session stays in place.
Result<PairingHelloReply, PairingFailure> PairingWindow::hello(
    std::span<const std::uint8_t> client_message, std::int64_t now) {
  std::lock_guard guard(lock_);
  if (auto closed = closed_reason(now)) return unexpected(refusal(*closed));

  std::array<std::uint8_t, kSpake2RandomBytes> random{};
  random_(random);
  auto session = spake2_host_start(code_, random);
  toolkit::wipe(random);
  if (!session)
    return unexpected(internal("the pairing reply could not be built: " + session.error()));

  // Copied out first, because the move on the next line takes the session id away.
  PairingHelloReply reply{session->host_message, session->session_id};
  session_ = std::move(*session);  // an unfinished earlier session is wiped as it goes
  client_message_.assign(client_message.begin(), client_message.end());
  host_message_.assign(reply.host_message.begin(), reply.host_message.end());
  return reply;
}

// The session is looked up before the window's state, so repeating the successful confirm gives
// unknown_session, not already_used.
Result<PairingConfirmReply, PairingFailure> PairingWindow::confirm(
    std::string_view session_id, std::span<const std::uint8_t> client_confirmation,
    std::int64_t now, std::optional<std::string> device_name) {
  std::lock_guard guard(lock_);
  if (!session_ || session_->session_id != session_id)
    return unexpected(refusal(PairingRefusal::unknown_session));
  if (auto closed = closed_reason(now)) return unexpected(refusal(*closed));

  // From here on the window holds no session, whatever the outcome.
  PairingSession session = std::move(*session_);
  session_.reset();
  Spake2Key key{};
  PairingKeys keys{};
  // Declared after the keys and the session, so it runs while they still exist. The witness comes
  // last to see the buffers already wiped.
  ScopeExit clean([&] {
    toolkit::wipe(key);
    toolkit::wipe(keys);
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
  toolkit::wipe(*finished);
  std::vector<std::uint8_t> transcript =
      pairing_transcript(fingerprint_, client_message_, host_message_);
  derive_pairing_keys(key, transcript, keys);

  // Nothing is issued or sealed until the client has proved that it derived the same keys.
  if (!pairing_confirmation_matches(keys.confirm_client, client_confirmation)) {
    count_failure();
    return unexpected(refusal(PairingRefusal::confirmation_failed));
  }
  std::optional<IssuedCredential> issued;
  // An issuer failure leaves failures_ and used_ alone, so the window stays open, but the client
  // needs a new hello.
  if (issuer_) {
    auto made = issuer_(std::move(device_name));
    if (!made) return unexpected(internal(made.error()));
    issued = std::move(*made);
  }
  ScopeExit clean_issued([&] {
    if (issued) sodium_memzero(issued->credential.text.data(), issued->credential.text.size());
  });
  auto sealed = seal_pairing_credential(issued ? issued->credential.text : credential_.text, keys,
                                        transcript);
  if (!sealed) {
    if (issued && issued->withdraw) issued->withdraw();
    return unexpected(internal("the credentials could not be sealed"));
  }

  // Set only once the sealed bundle exists, so an internal failure above does not spend the
  // window's one success.
  used_ = true;
  PairingConfirmReply reply;
  if (issued) {
    reply.client = issued->client;
    paired_client_ = issued->client;
  }
  reply.host_confirmation = keys.confirm_host;
  reply.sealed_bundle = std::move(*sealed);
  return reply;
}

}  // namespace orrelwick::svc_file
