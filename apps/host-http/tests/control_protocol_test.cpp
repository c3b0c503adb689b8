/*
 * Checks the text form of control requests in both directions, parsing lines into a verb with its
 * argument and writing requests back as lines, along with the refusals for malformed input.
 */
#include "apps/host-http/src/control_protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace orrelwick::host {
namespace {

TEST(ControlProtocolTest, ReadsTheFourRequestsAndRefusesEverythingElse) {
  const std::pair<std::string, ControlRequest> kGood[] = {
      {"clients", {ControlVerb::clients, ""}},
      {"rotate-secret", {ControlVerb::rotate_secret, ""}},
      {"pair", {ControlVerb::pair, ""}},
      {"revoke 1a2b3c4d", {ControlVerb::revoke, "1a2b3c4d"}},
      // A name is everything after the first space, spaces included.
      {"revoke ann's  laptop ", {ControlVerb::revoke, "ann's  laptop "}},
  };
  // The parser takes the line without its newline, while control_line adds one, so the round trip
  // compares against line + "\n".
  for (const auto& [line, request] : kGood) {
    SCOPED_TRACE(line);
    auto parsed = parse_control_line(line);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, request);
    EXPECT_EQ(control_line(request), line + "\n");
  }

  // Only a fragment of each message is fixed here. "clients " is refused for its trailing space
  // alone.
  const std::pair<std::string, std::string_view> kBad[] = {
      {"", "unknown request"},
      {"Clients", "unknown request"},
      {"clients ", "takes nothing after it"},
      {"pair now", "takes nothing after it"},
      {"revoke", "needs a client's id8 or name"},
      {"revoke ", "needs a client's id8 or name"},
      {"clients\r", "control character"},
      {"revoke a\tb", "control character"},
      {"revoke \xc3", "not UTF-8"},
      {"revoke " + std::string(249, 'x'), "at most 255 bytes"},
  };
  for (const auto& [line, error] : kBad) {
    SCOPED_TRACE(line);
    auto parsed = parse_control_line(line);
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().find(error), std::string::npos) << parsed.error();
  }
  // The limit covers the whole line: "revoke " is 7 bytes, so 248 more make exactly 255, and the
  // 249 above make 256.
  EXPECT_TRUE(parse_control_line("revoke " + std::string(248, 'x')));
}

}  // namespace
}  // namespace orrelwick::host
