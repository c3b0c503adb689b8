/*
 * Turns failed requests and the host's refusals into an exit code with a message for the user, and
 * writes answers to the output streams. A request that got no usable answer and an answer with an
 * unwanted status take separate paths, but both end in the same Failure type. Output helpers
 * report write errors that way too, so a command can return their result directly.
 */
#include "client/tool/session.h"

#include "toolkit/src/fs.h"
#include "toolkit/src/json.h"

namespace orrelwick::client::tool {

namespace {

constexpr std::size_t kShownBody = 300;

// Control characters of a body that is not JSON are shown as '?', so that an odd answer
// cannot rewrite the terminal.
std::string printable(std::string_view text) {
  std::string out;
  // The limit counts bytes: a body of 301 is cut to 300 and gains "...". Bytes from 0x80 up pass
  // unchanged, so UTF-8 text stays readable.
  for (unsigned char c : text.substr(0, kShownBody)) out.push_back(c < 0x20 || c == 0x7f ? '?' : c);
  if (text.size() > kShownBody) out += "...";
  return out;
}

}  // namespace

Failure failure_from_client_error(const ClientError& error, std::string_view where) {
  const std::string host = std::string(where);
  // Tested before the kind, so a connection attempt that times out counts as temporary, not as
  // unreachable.
  if (error.timed_out) return {ExitCode::temporary, error.message + "; try again later"};
  switch (error.kind) {
    case ClientError::Kind::connect:
      return {ExitCode::unreachable, "cannot reach the host at " + host + ": " + error.message};
    case ClientError::Kind::tls:
      return {ExitCode::unreachable,
              "could not set up TLS with the host at " + host + ": " + error.message};
    case ClientError::Kind::pin_mismatch:
      return {ExitCode::unreachable,
              error.message +
                  "\nThe certificate does not match the fingerprint pinned when this client was "
                  "paired, so nothing was sent.\nThe host may have been re-minted (its identity "
                  "deleted and created anew), or another program answers at " +
                  host + ".\nIf you re-minted the host, pair again."};
    case ClientError::Kind::io:
      return {ExitCode::unreachable,
              "the connection to the host at " + host + " failed: " + error.message};
    case ClientError::Kind::protocol:
      return {ExitCode::unreachable,
              "the host at " + host + " sent an answer that could not be read: " + error.message};
    case ClientError::Kind::file:
      // The trouble is on this computer, so the host is not mentioned and the exit code differs.
      return {ExitCode::local_file, error.message};
  }
  // Reached only by a kind that no case above matches.
  return {ExitCode::unreachable, error.message};
}

// Prefers the "error" string of a JSON object and falls back to the start of the body. Status 404
// with reason "Not Found" and {"error":"no such node"} gives "the host answered 404 Not Found: no
// such node".
Failure failure_from_answer(std::uint16_t status, std::string_view reason, std::string_view body) {
  std::string said;
  auto parsed = toolkit::parse_json(body).value_or(nlohmann::json());
  if (parsed.is_object()) {
    auto it = parsed.find("error");
    if (it != parsed.end() && it->is_string()) said = it->get<std::string>();
  }
  // An empty "error" string counts as no message, so the body itself is shown then.
  if (said.empty()) said = body.empty() ? "(no message)" : printable(body);
  if (status == 401) {
    // The host's own text spells out the signature's wire format, which helps no one here.
    return {ExitCode::refused,
            "the host refused this client's signature (401). The two likely causes: this "
            "client's pairing was revoked or the host's secret was rotated, so pair again; or "
            "this computer's clock is more than five minutes away from the host's."};
  }
  std::string message = "the host answered " + std::to_string(status);
  if (!reason.empty()) message += " " + std::string(reason);
  message += ": " + said;
  // 503: no backup destination yet, or the host is busy; either may change.
  return {status == 503 ? ExitCode::temporary : ExitCode::refused, std::move(message)};
}

// `what` only names the stream in the error message; it does not choose where the text goes.
Outcome write_out(int fd, std::string_view text, std::string_view what) {
  auto written = toolkit::write_all(fd, text);
  if (!written) {
    return unexpected(Failure{ExitCode::local_file, "could not write " + std::string(what) + ": " +
                                                        written.error().display()});
  }
  return {};
}

Outcome print_json_answer(std::string_view body, bool pretty, const Io& io,
                          std::string_view where) {
  // Parsed even when the body is printed as received, so that text which is not JSON never reaches
  // the output stream as an answer. The ordered form keeps the host's member order when it is
  // printed indented.
  auto parsed = toolkit::parse_ordered_json(body);
  if (!parsed) {
    return unexpected(Failure{ExitCode::unreachable,
                              "the host at " + std::string(where) +
                                  " answered with a body that is not JSON: " + printable(body)});
  }
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
  // Sends the host's own bytes, not a new dump of the parsed value. Its trailing line breaks were
  // removed above, so "{}\r\n" comes out as "{}" with exactly one newline.
  if (!pretty) return write_out(io.out, std::string(body) + "\n");
  return write_out(io.out, toolkit::dump_json_lossy(*parsed, 2) + "\n");
}

}  // namespace orrelwick::client::tool
