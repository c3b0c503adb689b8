/*
 * Feeds refusals with chosen times to a RefusalReporter and checks what leaves it through its
 * emitter callbacks. Within a minute the first eight refusals come out as single events and later
 * ones are only counted. That count comes out as one summary when a refusal from another minute
 * arrives or a flush finds the minute over. Console lines have a separate allowance of eight. The
 * last tests cover the default reporter's audit events and how peer addresses are read and
 * compared.
 */
#include "apps/host-http/src/refusals.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

#include "apps/host-http/src/auth.h"
#include "toolkit/src/log_event.h"

namespace orrelwick::host {
namespace {

// A minute boundary: 28'333'333 * 60.
constexpr std::int64_t kMinuteStart = 1'699'999'980;

// What the reporter emitted, in order, as short texts.
class Recorder {
 public:
  // The callbacks hold a pointer to this Recorder, so it must stay in place for as long as the
  // reporter is used. A summary goes into both lists: events shows its position among the
  // refusals, summaries keeps its fields.
  RefusalReporter::Emitter emitter() {
    return {[this](const Refusal& r) {
              events.push_back("refused " + std::string(layer_word(r.layer)) + " " + r.reason +
                               " " + std::to_string(r.status) + " " + r.route + " " +
                               peer_text(r.peer));
            },
            [this](const RefusalSummary& s) {
              summaries.push_back(s);
              events.push_back("summary suppressed=" + std::to_string(s.suppressed) +
                               " peers=" + s.peers_text() + " reasons=" + s.reasons_text());
            }};
  }
  std::vector<std::string> events;
  std::vector<RefusalSummary> summaries;
};

Peer v4(std::uint8_t last) { return parse_peer("10.0.0." + std::to_string(last)); }

// Repeated calls with the defaults come from one peer, so they add at most one to a summary's peer
// count.
void refuse(RefusalReporter& reporter, std::int64_t now, RefusalLayer layer = RefusalLayer::auth,
            Peer peer = v4(1)) {
  report_refusal(reporter, now, layer, "auth_missing", 401, "/health", peer);
}

TEST(RefusalTrackerTest, TenInOneMinuteGiveEightEventsThenOneSummary) {
  Recorder rec;
  RefusalReporter reporter(rec.emitter());
  // Seconds 0 to 45 of one minute. The refusals at 40 and 45 are the ninth and tenth, so they are
  // only counted.
  for (int i = 0; i < 10; ++i) refuse(reporter, kMinuteStart + i * 5);
  ASSERT_EQ(rec.events.size(), 8u);
  EXPECT_EQ(rec.events[0], "refused auth auth_missing 401 /health 10.0.0.1");
  // The first refusal of the next minute: the summary comes before its own event.
  report_refusal(reporter, kMinuteStart + 60, RefusalLayer::parse, "wire_malformed", 400,
                 std::string(kRouteUnparsed), std::nullopt);
  ASSERT_EQ(rec.events.size(), 10u);
  EXPECT_EQ(rec.events[8], "summary suppressed=2 peers=1 reasons=auth=2");
  EXPECT_EQ(rec.events[9], "refused parse wire_malformed 400 <unparsed> unknown");
  // The summary carries the minute it counted, not the later one in which it was written.
  EXPECT_EQ(rec.summaries[0].minute, kMinuteStart / 60);
}

// A flood of signature refusals: the console shows the first eight lines of the minute, then
// one summary line once the minute is over, as the audit trail does; refusals without a
// console line do not use up the console's eight.
TEST(RefusalTrackerTest, ConsoleLinesOfAFloodAreLimitedAndSummarised) {
  Recorder rec;
  std::vector<std::string> console;
  auto emitter = rec.emitter();
  emitter.console = [&](std::string_view line) { console.emplace_back(line); };
  RefusalReporter reporter(emitter);
  // These take three of the audit trail's eight places but produce no console line.
  for (int i = 0; i < 3; ++i)
    report_refusal(reporter, kMinuteStart, RefusalLayer::parse, "wire_malformed", 400,
                   std::string(kRouteUnparsed), v4(9));
  // i / 100 runs from 0 to 29, so the whole flood stays inside one minute; i % 3 spreads it over
  // three addresses.
  for (int i = 0; i < 3000; ++i)
    (void)auth_refusal(reporter, "POST", "/health", AuthOutcome::auth_bad_signature,
                       kMinuteStart + i / 100, v4(static_cast<std::uint8_t>(1 + i % 3)));
  ASSERT_EQ(console.size(), 8u);
  EXPECT_EQ(console[0], "[orrelwick-host] refused POST /health: auth_bad_signature\n");
  reporter.flush(kMinuteStart + 60);
  ASSERT_EQ(console.size(), 9u);
  EXPECT_EQ(console[8],
            "[orrelwick-host] 2992 more refusals in that minute were not shown here (auth=2992; "
            "3 peers); the audit trail has them counted\n");
  // Three parse refusals and the first five of the flood make the eight.
  EXPECT_EQ(rec.events.size(), 9u);  // the audit trail's own eight and its summary
}

TEST(RefusalTrackerTest, FlushClosesAQuietPastMinuteOnly) {
  Recorder rec;
  RefusalReporter reporter(rec.emitter());
  for (int i = 0; i < 9; ++i) refuse(reporter, kMinuteStart + 59);
  flush_refusals(reporter, kMinuteStart + 59);  // same minute: nothing yet
  EXPECT_EQ(rec.summaries.size(), 0u);
  flush_refusals(reporter, kMinuteStart + 60);
  ASSERT_EQ(rec.summaries.size(), 1u);
  EXPECT_EQ(rec.summaries[0].suppressed, 1u);
  flush_refusals(reporter, kMinuteStart + 120);  // the tracker is empty now
  EXPECT_EQ(rec.summaries.size(), 1u);
  // After a flush the next refusal opens a fresh bucket and is recorded.
  refuse(reporter, kMinuteStart + 61);
  EXPECT_EQ(rec.events.back(), "refused auth auth_missing 401 /health 10.0.0.1");
  EXPECT_EQ(rec.events.size(), 8u + 1u + 1u);
}

TEST(RefusalTrackerTest, AMinuteWithEightOrFewerYieldsNoSummary) {
  Recorder rec;
  RefusalReporter reporter(rec.emitter());
  for (int i = 0; i < 8; ++i) refuse(reporter, kMinuteStart);
  // Closes the full minute of exactly eight. Nothing was suppressed, so no summary precedes this
  // event.
  refuse(reporter, kMinuteStart + 60);
  flush_refusals(reporter, kMinuteStart + 180);
  EXPECT_EQ(rec.summaries.size(), 0u);
  EXPECT_EQ(rec.events.size(), 9u);
}

TEST(RefusalTrackerTest, PeersAreCappedAtSixteenAndUnknownPeersAddNone) {
  Recorder rec;
  RefusalReporter reporter(rec.emitter());
  // Uses up the minute's single events, so that everything after this is suppressed and goes into
  // the summary.
  for (int i = 0; i < 8; ++i) refuse(reporter, kMinuteStart);
  for (int i = 0; i < 20; ++i) refuse(reporter, kMinuteStart, RefusalLayer::auth, v4(i));
  refuse(reporter, kMinuteStart, RefusalLayer::connection, std::nullopt);
  refuse(reporter, kMinuteStart, RefusalLayer::auth, v4(3));  // already held
  flush_refusals(reporter, kMinuteStart + 60);
  ASSERT_EQ(rec.summaries.size(), 1u);
  // 20 from the loop, one without a peer and one repeated address.
  EXPECT_EQ(rec.summaries[0].suppressed, 22u);
  EXPECT_EQ(rec.summaries[0].peers, 16u);
  // The plus says that more peers were seen than are held.
  EXPECT_EQ(rec.summaries[0].peers_text(), "16+");
  EXPECT_EQ(rec.summaries[0].reasons_text(), "connection=1 auth=21");

  // Only unknown peers: counted, no peer, no overflow.
  Recorder quiet;
  RefusalReporter other(quiet.emitter());
  for (int i = 0; i < 10; ++i) refuse(other, kMinuteStart, RefusalLayer::connection, std::nullopt);
  flush_refusals(other, kMinuteStart + 60);
  ASSERT_EQ(quiet.summaries.size(), 1u);
  EXPECT_EQ(quiet.summaries[0].peers_text(), "0");
}

TEST(RefusalTrackerTest, ReasonsFollowLayerOrderNotArrivalOrder) {
  Recorder rec;
  RefusalReporter reporter(rec.emitter());
  for (int i = 0; i < 8; ++i) refuse(reporter, kMinuteStart);
  refuse(reporter, kMinuteStart, RefusalLayer::pair);
  refuse(reporter, kMinuteStart, RefusalLayer::auth);
  refuse(reporter, kMinuteStart, RefusalLayer::auth);
  refuse(reporter, kMinuteStart, RefusalLayer::parse);
  refuse(reporter, kMinuteStart, RefusalLayer::route);
  flush_refusals(reporter, kMinuteStart + 60);
  ASSERT_EQ(rec.summaries.size(), 1u);
  // The first eight auth refusals were shown singly, so auth is 2 here, not 10.
  EXPECT_EQ(rec.summaries[0].reasons_text(), "parse=1 auth=2 route=1 pair=1");
}

TEST(RefusalTrackerTest, MinutesRoundDownAlsoBeforeNineteenSeventy) {
  EXPECT_EQ(refusal_minute(0), 0);
  EXPECT_EQ(refusal_minute(59), 0);
  EXPECT_EQ(refusal_minute(60), 1);
  // Integer division in C++ cuts towards zero, so -1 / 60 would give 0 and join the last second
  // before 1970 to the first minute after it.
  EXPECT_EQ(refusal_minute(-1), -1);
  EXPECT_EQ(refusal_minute(-60), -1);
  EXPECT_EQ(refusal_minute(-61), -2);
  // The smallest value is not a multiple of 60, so rounding down gives one less than the plain
  // quotient. Subtracting before dividing would overflow here.
  EXPECT_EQ(refusal_minute(std::numeric_limits<std::int64_t>::min()),
            std::numeric_limits<std::int64_t>::min() / 60 - 1);

  // -1 and 0 fall in different minutes; a clock that steps back closes the bucket too.
  Recorder rec;
  RefusalReporter reporter(rec.emitter());
  for (int i = 0; i < 9; ++i) refuse(reporter, 0);
  // The bucket closes because the minute differs, not because it is later.
  refuse(reporter, -1);
  ASSERT_EQ(rec.summaries.size(), 1u);
  EXPECT_EQ(rec.summaries[0].minute, 0);
}

// Reads only the two text kinds; a field that holds another type is reported as absent, like a
// missing one.
std::string text_field(const toolkit::LogEvent& event, std::string_view name) {
  for (const auto& field : event.fields) {
    if (field.name != name) continue;
    if (const auto* text = std::get_if<std::string>(&field.value)) return *text;
    if (const auto* pre = std::get_if<toolkit::Preformatted>(&field.value)) return pre->text;
  }
  return "<absent>";
}

TEST(RefusalAuditTest, DefaultReporterWritesBothEventsToTheTrail) {
  toolkit::CaptureLogEvents capture;
  // Without an emitter of its own, the reporter writes to the audit log.
  RefusalReporter reporter;
  for (int i = 0; i < 8; ++i) {
    report_refusal(reporter, kMinuteStart, RefusalLayer::route, "no_such_route", 404,
                   "<unknown>/1a2b3c4d", parse_peer("127.0.0.1"));
  }
  report_refusal(reporter, kMinuteStart, RefusalLayer::connection, "wire_io", 400, "<unparsed>",
                 std::nullopt);
  flush_refusals(reporter, kMinuteStart + 60);

  const auto events = capture.events();
  ASSERT_EQ(events.size(), 9u);
  EXPECT_EQ(events[0].target, "orrelwick.host_request_refused");
  EXPECT_EQ(events[0].level, toolkit::Level::Warn);
  EXPECT_EQ(text_field(events[0], "op"), "host_request_refused");
  EXPECT_EQ(text_field(events[0], "fields"),
            "peer=127.0.0.1 layer=route reason=no_such_route status=404 route=<unknown>/1a2b3c4d");
  // Summaries share their target with single refusals; op is what tells them apart.
  EXPECT_EQ(events[8].target, "orrelwick.host_request_refused");
  EXPECT_EQ(text_field(events[8], "op"), "host_refusals_suppressed");
  EXPECT_EQ(text_field(events[8], "fields"),
            "window_seconds=60 suppressed=1 peers=0 reasons=connection=1");
}

TEST(PeerTest, AddressesFromSocketsAndTexts) {
  sockaddr_in6 six{};
  six.sin6_family = AF_INET6;
  six.sin6_port = htons(4444);
  six.sin6_addr = in6addr_loopback;
  const Peer from_socket = peer_from_sockaddr(reinterpret_cast<const sockaddr*>(&six), sizeof six);
  ASSERT_TRUE(from_socket.has_value());
  EXPECT_EQ(from_socket->text(), "::1");
  EXPECT_EQ(from_socket, parse_peer("::1"));  // the port plays no part

  sockaddr_in four{};
  four.sin_family = AF_INET;
  four.sin_port = htons(1);
  four.sin_addr.s_addr = htonl(0x7f000001);
  EXPECT_EQ(peer_text(peer_from_sockaddr(reinterpret_cast<const sockaddr*>(&four), sizeof four)),
            "127.0.0.1");
  // The same bytes under another family are another peer.
  EXPECT_NE(parse_peer("::ffff:127.0.0.1"), parse_peer("127.0.0.1"));
  EXPECT_EQ(peer_text(std::nullopt), "unknown");
  // Only numeric addresses are read; a host name is not looked up.
  EXPECT_FALSE(parse_peer("localhost").has_value());
  sockaddr_in cut = four;
  // Four bytes end after the family and port, before the address, so no peer can be read.
  EXPECT_FALSE(peer_from_sockaddr(reinterpret_cast<const sockaddr*>(&cut), 4).has_value());
}

}  // namespace
}  // namespace orrelwick::host
