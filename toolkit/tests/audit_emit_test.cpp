/*
 * Checks how audit fields become text, which target an audit event is sent to, and what shape the
 * event has when it reaches the log sink. The larger tests are tables of inputs with their
 * expected results, and SCOPED_TRACE names the failing row. Events are collected by a
 * CaptureLogEvents that lives for one test or one loop round, so the expected count of one covers
 * just that emission. The sink is process-wide, so the test that removes it also puts it back.
 */
#include "toolkit/src/audit_emit.h"

#include <limits>

#include <gtest/gtest.h>

#include "toolkit/src/log_event.h"

namespace orrelwick::toolkit {
namespace {

// The rows pin when a value gets quotes: only if it contains Unicode whitespace. Inside quotes a
// double quote gains a backslash, but a backslash or a line feed is copied as it is, and an empty
// value has no quotes. The extreme integers show that signed and unsigned values keep their full
// range.
TEST(RenderAuditFieldsTest, FollowsTheQuotingRules) {
  struct Case {
    const char* label;
    std::string rendered;
    std::string expected;
  };
  const Case cases[] = {
      {"empty list", render_audit_fields({}), ""},
      {"booleans", render_audit_fields({{"created", true}, {"seeded", false}}),
       "created=true seeded=false"},
      {"integers",
       render_audit_fields({{"u", std::numeric_limits<std::uint64_t>::max()},
                            {"i", std::numeric_limits<std::int64_t>::min()},
                            {"small", static_cast<std::uint8_t>(7)},
                            {"neg", -5}}),
       "u=18446744073709551615 i=-9223372036854775808 small=7 neg=-5"},
      {"only a space", render_audit_fields({{"v", " "}}), "v=\" \""},
      {"empty text", render_audit_fields({{"v", ""}, {"w", "x"}}), "v= w=x"},
      {"quote without whitespace", render_audit_fields({{"v", "a\"b"}}), "v=a\"b"},
      {"equals sign bare", render_audit_fields({{"v", "k=v"}}), "v=k=v"},
      {"quote and space", render_audit_fields({{"v", "say \"hi\""}}), "v=\"say \\\"hi\\\"\""},
      {"backslash copied", render_audit_fields({{"v", "a \\b"}}), "v=\"a \\b\""},
      {"raw line feed kept", render_audit_fields({{"v", "a\nb"}}), "v=\"a\nb\""},
      {"tab", render_audit_fields({{"v", "\t"}}), "v=\"\t\""},
      {"no-break space", render_audit_fields({{"v", "a\u00a0b"}}), "v=\"a\u00a0b\""},
      {"ideographic space", render_audit_fields({{"v", "\u3000"}}), "v=\"\u3000\""},
      {"next line U+0085", render_audit_fields({{"v", "a\u0085"}}), "v=\"a\u0085\""},
      {"zero-width space is not whitespace", render_audit_fields({{"v", "a\u200bb"}}),
       "v=a\u200bb"},
      {"std::string value", render_audit_fields({{"v", std::string("p q")}}), "v=\"p q\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.rendered, c.expected);
  }
}

// Four digest bytes make eight hexadecimal digits. The expected values are the starts of the
// well-known SHA-256 digests of "abc" and of the empty string.
TEST(Hash8Test, IsTheFirstFourDigestBytes) {
  EXPECT_EQ(hash8("abc"), "ba7816bf");
  EXPECT_EQ(hash8(""), "e3b0c442");
  EXPECT_EQ(hash8("/home/a/.orrelwick-host").size(), 8u);
}

// One emission and its expected route. `failed` also decides the expected level and which fallback
// target applies.
struct RouteCase {
  bool failed;  // emit_audit_failed rather than emit_audit
  std::string_view family;
  bool fallback;  // target orrelwick.audit(_failed) with `stream`
};
// The first ten rows are accepted by emit_audit and the next ten by emit_audit_failed. The failure
// side of host_request is host_request_refused, so host_request_failed falls back under both
// functions.
constexpr RouteCase kRouteCases[] = {
    {false, "orrelwick.host_lifecycle", false},
    {false, "orrelwick.host_request", false},
    {false, "orrelwick.host_object", false},
    {false, "orrelwick.bundle_lifecycle", false},
    {false, "orrelwick.hierarchy_mutation", false},
    {false, "orrelwick.search_mutation", false},
    {false, "orrelwick.container_mutation", false},
    {false, "orrelwick.attachment_mutation", false},
    {false, "orrelwick.blob_mutation", false},
    {false, "orrelwick.tag_mutation", false},
    {true, "orrelwick.host_lifecycle_failed", false},
    {true, "orrelwick.host_request_refused", false},
    {true, "orrelwick.host_object_failed", false},
    {true, "orrelwick.bundle_lifecycle_failed", false},
    {true, "orrelwick.hierarchy_mutation_failed", false},
    {true, "orrelwick.search_mutation_failed", false},
    {true, "orrelwick.container_mutation_failed", false},
    {true, "orrelwick.attachment_mutation_failed", false},
    {true, "orrelwick.blob_mutation_failed", false},
    {true, "orrelwick.tag_mutation_failed", false},
    // Each operation knows only its own half of the table.
    {false, "orrelwick.host_request_refused", true},
    {true, "orrelwick.host_request", true},
    {false, "orrelwick.host_request_failed", true},
    {true, "orrelwick.host_request_failed", true},
    {false, "orrelwick.host_lifecycle_failed", true},
    // Exact match only: no case folding, trimming or prefix match.
    {false, "Orrelwick.host_lifecycle", true},
    {false, "orrelwick.host_lifecycle ", true},
    {true, " orrelwick.host_object_failed", true},
    {false, "orrelwick.host", true},
    {false, "", true},
    // The fallback families are not families themselves.
    {false, "orrelwick.audit", true},
    {true, "orrelwick.audit_failed", true},
};

TEST(EmitAuditTest, RoutesFamiliesAndFallsBackWithTheStream) {
  for (const auto& c : kRouteCases) {
    SCOPED_TRACE(testing::Message() << (c.failed ? "failed " : "") << '"' << c.family << '"');
    CaptureLogEvents capture;
    if (c.failed) {
      emit_audit_failed(c.family, "some_op", {{"reason", "x y"}, {"code", 2u}});
    } else {
      emit_audit(c.family, "some_op", {{"reason", "x y"}, {"code", 2u}});
    }
    const auto events = capture.events();
    // An assertion that ends the test, because the next line indexes the vector and must not do so
    // when it is empty.
    ASSERT_EQ(events.size(), 1u);
    const LogEvent& e = events[0];
    const std::string_view fallback_target =
        c.failed ? "orrelwick.audit_failed" : "orrelwick.audit";
    // A known family is its own target. An unknown one goes to the general target, and its name is
    // kept in the `stream` field.
    EXPECT_EQ(e.target, c.fallback ? fallback_target : c.family);
    EXPECT_EQ(e.level, c.failed ? Level::Warn : Level::Info);
    EXPECT_FALSE(e.message);
    // The whole vector is compared, so order counts: op, then stream if the route fell back, then
    // fields. The caller's fields arrive as one rendered string, in which "x y" is quoted for its
    // space and 2 is bare.
    std::vector<LogField> expected{{"op", std::string("some_op")}};
    if (c.fallback) expected.push_back({"stream", std::string(c.family)});
    expected.push_back({"fields", Preformatted{"reason=\"x y\" code=2"}});
    EXPECT_EQ(e.fields, expected);
  }
}

// The `fields` entry is present, and last, even when there is nothing to put in it.
TEST(EmitAuditTest, EmptyFieldListGivesAnEmptyFieldsValue) {
  CaptureLogEvents capture;
  emit_audit("orrelwick.host_lifecycle", "host_listening", {});
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].fields.back(), (LogField{"fields", Preformatted{""}}));
}

// With no sink there is no output to compare: the test passes if both calls return and no sink has
// appeared.
TEST(EmitAuditTest, WithoutASinkEventsAreDropped) {
  auto previous = replace_log_sink_for_testing(nullptr);
  emit_audit("orrelwick.host_lifecycle", "host_listening", {{"port", 1u}});
  log_component_event("orrelwick_svc_file::lock", Level::Info, "notebook_lock_acquired", {});
  EXPECT_FALSE(log_sink_installed());
  // Later tests in this process depend on the earlier sink being back.
  replace_log_sink_for_testing(std::move(previous));
}

// The event name travels as a field and not as the message, which stays empty. The caller's own
// fields follow in the order given.
TEST(LogComponentEventTest, PutsTheEventNameFirst) {
  CaptureLogEvents capture;
  log_component_event("orrelwick_svc_file::lock", Level::Warn, "notebook_lock_unlock_failed",
                      {{"basename", std::string("nb")}, {"error", std::string("EIO")}});
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (LogEvent{"orrelwick_svc_file::lock",
                                 Level::Warn,
                                 std::nullopt,
                                 {{"event", std::string("notebook_lock_unlock_failed")},
                                  {"basename", std::string("nb")},
                                  {"error", std::string("EIO")}}}));
}

}  // namespace
}  // namespace orrelwick::toolkit

// Only characters that could end a line for some reader, and other controls, are rewritten.
// Quotes, spaces and accented letters stay, since this text is not quoted.
TEST(AuditSafeTextTest, EscapesWhatCouldEndALineAndKeepsTheRest) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Some literals are split because a \x escape takes all the hexadecimal digits after it: a "b"
  // straight after \x85 would become part of the number.
  constexpr Case kCases[] = {
      {"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"},
      {"a\nb", "a\\u{a}b"},
      {"a\r\tb\x7f", "a\\u{d}\\u{9}b\\u{7f}"},
      {"a\xc2\x85"
       "b",
       "a\\u{85}b"},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       "a\\u{2028}b\\u{2029}"},
      {"caf\xc3\xa9 \"x\"", "caf\xc3\xa9 \"x\""},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(orrelwick::toolkit::audit_safe_text(c.in), c.out);
  }
}
