/*
 * Feeds parse_semantic_version a table of accepted and refused strings, then checks how one
 * version string is split into its parts.
 */
#include "svc-file/src/semver.h"

#include <gtest/gtest.h>

namespace orrelwick::svc_file {
namespace {

struct Case {
  std::string_view text;
  bool valid;
};
constexpr Case kCases[] = {
    {"0.18.0", true},
    {"1.2.3", true},
    {"0.0.0", true},
    {"0.18.0-alpha", true},
    {"0.18.0-alpha.1", true},
    {"0.18.0-0.3.7", true},
    {"0.18.0-x.7.z.92", true},
    {"0.18.0-x-y-z.--", true},
    {"0.18.0+20130313144700", true},
    {"0.18.0-beta+exp.sha.5114f85", true},
    {"0.18.0+001", true},  // leading zeros are fine in build identifiers
    {"18446744073709551615.0.0", true},
    {"0", false},
    {"0.18", false},
    {"0.18.0.1", false},
    {"v0.18.0", false},
    {" 0.18.0", false},
    {"0.18.0 ", false},
    {"00.18.0", false},
    {"0.018.0", false},
    {"0.18.00", false},
    {"0.18.0-", false},
    {"0.18.0+", false},
    {"0.18.0-01", false},
    {"0.18.0-alpha..1", false},
    {"0.18.0-al_pha", false},
    {"0.18.0+build+again", false},
    {"-1.0.0", false},
    {"18446744073709551616.0.0", false},
    {"", false},
    {"1.2.x", false},
};

TEST(SemverTest, AcceptsExactlySemanticVersionTwo) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_semantic_version(c.text).has_value(), c.valid);
  }
}

TEST(SemverTest, SplitsTheParts) {
  auto v = parse_semantic_version("0.18.2-rc.1+linux.x86-64");
  ASSERT_TRUE(v.has_value());
  // The hyphen in x86-64 comes after the plus sign, so it stays inside a build identifier and
  // starts no pre-release.
  EXPECT_EQ(*v, (SemanticVersion{0, 18, 2, {"rc", "1"}, {"linux", "x86-64"}}));
}

}  // namespace
}  // namespace orrelwick::svc_file
