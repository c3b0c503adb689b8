/*
 * Turns a request line into a ControlRequest and back, with both directions driven by one verb
 * table so that spelling and argument rules cannot drift apart.
 */
#include "apps/host-http/src/control_protocol.h"

#include <fmt/format.h>

#include "toolkit/src/text.h"

namespace orrelwick::host {

namespace {

struct Verb {
  std::string_view word;
  ControlVerb verb;
  bool takes_argument;
};
constexpr Verb kVerbs[] = {
    {"clients", ControlVerb::clients, false},
    {"revoke", ControlVerb::revoke, true},
    {"rotate-secret", ControlVerb::rotate_secret, false},
    {"pair", ControlVerb::pair, false},
};

}  // namespace

Result<ControlRequest, std::string> parse_control_line(std::string_view line) {
  // The line feed is already gone here: 255 bytes pass, 256 are refused.
  if (line.size() >= kMaxControlLine) {
    return unexpected(fmt::format("a request line is at most {} bytes", kMaxControlLine - 1));
  }
  const auto decoded = toolkit::decode_utf8(line);
  if (!decoded) return unexpected(std::string("the request line is not UTF-8"));
  for (char32_t c : *decoded) {
    // Tested on code points, not bytes, because bytes 0x80 to 0x9f also occur inside ordinary
    // UTF-8 letters.
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
      return unexpected(std::string("the request line holds a control character"));
    }
  }
  // Only the first space splits, so "revoke my laptop" names the client "my laptop". Without a
  // space, npos makes the whole line the word.
  const std::size_t space = line.find(' ');
  const std::string_view word = line.substr(0, space);
  const std::string_view argument =
      space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  for (const Verb& verb : kVerbs) {
    if (verb.word != word) continue;
    if (verb.takes_argument && argument.empty()) {
      return unexpected(fmt::format("{} needs a client's id8 or name", word));
    }
    // Looks at the space rather than the argument, so "clients " with a trailing space is refused
    // too.
    if (!verb.takes_argument && space != std::string_view::npos) {
      return unexpected(fmt::format("{} takes nothing after it", word));
    }
    return ControlRequest{verb.verb, std::string(argument)};
  }
  return unexpected(
      std::string("unknown request; the host knows clients, revoke, "
                  "rotate-secret and pair"));
}

std::string control_line(const ControlRequest& request) {
  for (const Verb& verb : kVerbs) {
    if (verb.verb != request.verb) continue;
    std::string line(verb.word);
    if (verb.takes_argument) line.append(" ").append(request.argument);
    return line + "\n";
  }
  return "\n";
}

}  // namespace orrelwick::host
