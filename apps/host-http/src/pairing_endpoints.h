// The two unsigned routes of the pairing exchange, POST /pair/hello and POST /pair/confirm,
// answered only while a pairing window is armed, and the arming itself at start-up (--pair).
// handle_pairing decodes the JSON body and the hexadecimal fields, runs the window's step and
// builds the answer; a 403 carries the refusal reason for the router to report (layer pair),
// while 400 and 500 answers carry none. The window takes its own lock; nothing else is held.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "apps/host-http/src/host_state.h"
#include "apps/host-http/src/response.h"
#include "apps/host-http/src/run_server.h"
#include "svc-file/src/backup/pairing_exchange.h"

namespace orrelwick::host {

inline constexpr std::string_view kPairHelloPath = "/pair/hello";
inline constexpr std::string_view kPairConfirmPath = "/pair/confirm";

struct PairingAnswer {
  Response response;
  std::optional<std::string_view> refusal;  // the reason word of a 403
};

PairingAnswer handle_pairing(svc_file::PairingWindow& window, std::string_view path,
                             std::string_view body, std::int64_t now);

// A window made but not yet shown or armed: its address text, fingerprint and code text.
struct PreparedPairing {
  std::unique_ptr<svc_file::PairingWindow> window;
  std::string address;
  Fingerprint fingerprint{};
  std::string code_text;
};

// Builds the credential for the address and `secret` (which checks the address) and mints a
// code; the message says why it cannot be done. Prints nothing.
Result<PreparedPairing, std::string> prepare_pairing_window(const ServerSettings& settings,
                                                            std::span<const std::uint8_t> secret,
                                                            std::int64_t now);
// The line that tells the person at the client what to type while the window is open:
// "or, in a terminal there: orrelwick-client pair {address} {code}".
std::string client_pair_command(const ServerSettings& settings, std::string_view code_text);

// host_pairing_armed.
void record_pairing_armed(const ServerSettings& settings, const Fingerprint& fp);

// From then on, a client that pairs through `window` gets a secret of its own: a client
// record is minted and stored, the signing keys are rebuilt, and the credential sealed for it
// carries that secret (withdrawn again when it cannot be sealed).
void issue_client_credentials(HostState& state, svc_file::PairingWindow& window,
                              std::string address, const Fingerprint& fp);

// Builds the credential for this host's address and secret, mints a code, prints the arming
// presentation, records host_pairing_armed and opens the window at `now`. A credential that
// cannot be built is printed and recorded as a start failure; the result is then exit code 8.
Result<std::unique_ptr<svc_file::PairingWindow>, int> arm_pairing_window(
    const ServerSettings& settings, std::span<const std::uint8_t> secret, std::int64_t now);

// The same, keeping the window in `state`; returns the exit code when start-up must end.
std::optional<int> arm_pairing(HostState& state, const ServerSettings& settings, std::int64_t now);

// Tells the console (one line) and the audit trail how a pairing window ended, once per
// window: host_pairing_completed when a client paired, host_pairing_closed with the reason
// word when it expired or its attempts ran out. Called on each tick of the control thread;
// `reported` holds the last window told about.
void report_pairing_outcome(const HostState& state,
                            std::shared_ptr<svc_file::PairingWindow>& reported, std::int64_t now);

}  // namespace orrelwick::host
