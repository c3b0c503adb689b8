// What travels over the control socket between a serving host and the command-line modes of
// the same user: one short request line ("clients", "revoke WHICH", "rotate-secret", "pair"),
// then the host's answer as lines of compact JSON, one object each. A pairing request gets
// {"armed":…} at once and {"paired":…} or {"ended":…} when the window is over; every other
// request gets one line. Any request may be answered {"error":"message"}.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "toolkit/src/result.h"

namespace orrelwick::host {

inline constexpr std::string_view kControlSocketName = "control.sock";
// A request line is at most this long, its line feed included.
inline constexpr std::size_t kMaxControlLine = 256;

enum class ControlVerb { clients, revoke, rotate_secret, pair };

struct ControlRequest {
  ControlVerb verb = ControlVerb::clients;
  std::string argument;  // the id8 or name of revoke; empty otherwise

  bool operator==(const ControlRequest&) const = default;
};

// Reads one request line without its line feed. Refused: a line too long, not UTF-8 or with
// control characters, an unknown verb, revoke without a client, an argument to another verb.
Result<ControlRequest, std::string> parse_control_line(std::string_view line);

// The line that asks for `request`, line feed included.
std::string control_line(const ControlRequest& request);

}  // namespace orrelwick::host
