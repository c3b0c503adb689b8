/*
 * Exercises the small toolkit helpers for text, hex, digests, UUIDs, time and files against known
 * answers and edge cases. Many tests walk a table of inputs and name the current row with
 * SCOPED_TRACE, so a failure shows which row broke. Refused input is checked through the returned
 * error, after an assertion that there is one. The clock is state shared by the whole process:
 * tests that replace it put it back with nullptr before they end. The file tests work inside a
 * scratch directory of their own.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "test-support/src/scratch.h"
#include "toolkit/src/clock.h"
#include "toolkit/src/digest.h"
#include "toolkit/src/fs.h"
#include "toolkit/src/hex.h"
#include "toolkit/src/text.h"
#include "toolkit/src/uuid.h"

namespace orrelwick::toolkit {
namespace {

struct Utf8Case {
  std::string_view bytes;
  bool valid;
};
// Both sides of the upper limit are here: f4 8f bf bf is the last code point, f4 90 80 80 the
// first beyond it. The last row puts good bytes before the bad one, so checking only the first
// sequence would not be enough.
constexpr Utf8Case kUtf8Cases[] = {
    {"", true},
    {"plain ascii", true},
    {"\xc3\xa9", true},           // é
    {"\xe2\x80\xa8", true},       // U+2028
    {"\xf0\x9f\x98\x80", true},   // U+1F600
    {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
    {"\xc0\xaf", false},          // overlong '/'
    {"\xe0\x80\xaf", false},      // overlong, three bytes
    {"\xed\xa0\x80", false},      // surrogate U+D800
    {"\xf4\x90\x80\x80", false},  // past U+10FFFF
    {"\xc3", false},              // truncated
    {"\x80", false},              // lone continuation
    {"ok\xff", false},
};

TEST(TextTest, ValidatesUtf8) {
  for (const auto& c : kUtf8Cases) {
    // Some rows are not valid UTF-8, so the trace prints them escaped.
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    // The validator and the decoder must agree on each row; a difference would let text pass one
    // and fail the other.
    EXPECT_EQ(decode_utf8(c.bytes).has_value(), c.valid);
  }
  // Sequences of one, two and four bytes give three code points.
  EXPECT_EQ(decode_utf8("a\xc3\xa9\xf0\x9f\x98\x80"), std::u32string(U"a\u00e9\U0001F600"));
}

TEST(TextTest, WhiteSpaceIsExactlyTheUnicodeSet) {
  const std::set<char32_t> expected = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                       0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                       0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                       0x2029, 0x202F, 0x205F, 0x3000};
  // The range runs past U+3000, the highest member of the set, so an extra code point accepted
  // below 0x3100 fails as surely as a missing one.
  for (char32_t c = 0; c < 0x3100; ++c) {
    EXPECT_EQ(is_unicode_whitespace(c), expected.contains(c))
        << std::hex << static_cast<std::uint32_t>(c);
  }
  // Near misses: zero-width space, BOM, U+180E (once a space, no longer White_Space).
  EXPECT_FALSE(is_unicode_whitespace(0x200B));
  EXPECT_FALSE(is_unicode_whitespace(0xFEFF));
  EXPECT_FALSE(is_unicode_whitespace(0x180E));
}

TEST(TextTest, TrimsUnicodeWhiteSpace) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"  abc \n", "abc"},
      {"\u3000\u00a0abc def\u2029", "abc def"},
      {"\u200babc", "\u200babc"},  // zero-width space is not trimmed
      {" \t\r\n ", ""},
      {"\xff ", "\xff"},          // ill-formed bytes stop the trim
      {" \xe2\x80", "\xe2\x80"},  // a truncated sequence is not whitespace
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(trim_unicode_whitespace(c.in), c.out);
  }
  // Unlike the trim, the search goes on past an ill-formed byte: the space after 0xff is still
  // found.
  EXPECT_TRUE(contains_unicode_whitespace("a\xff\u205f"));
  EXPECT_FALSE(contains_unicode_whitespace("a\xff\"="));
}

TEST(HexTest, EncodesLowercaseAndDecodesEitherCase) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x7f, 0x80, 0xab, 0xff};
  EXPECT_EQ(to_hex(bytes), "007f80abff");
  auto decoded = from_hex("007F80aBfF");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, bytes);
  // Empty text is a success with no bytes, not an error.
  EXPECT_EQ(from_hex("")->size(), 0u);
}

TEST(HexTest, RefusesWithItsMessages) {
  struct Case {
    std::string_view in, message;
  };
  // The length is judged before the characters: "a\tb" has three, so it is reported as odd
  // although the tab is bad too. Positions count bytes from 0. A bad byte is shown as the code
  // point of the same value, so 0xc3 appears as U+00C3, which is c3 83 in UTF-8, and a tab is
  // shown escaped. A 0x prefix gets no special treatment.
  const Case cases[] = {
      {"abc", "Odd number of digits"},
      {"zz", "Invalid character 'z' at position 0"},
      {"0g", "Invalid character 'g' at position 1"},
      {"00 1", "Invalid character ' ' at position 2"},
      {"0x", "Invalid character 'x' at position 1"},
      {"a\tb", "Odd number of digits"},
      {"a\tbc", "Invalid character '\\t' at position 1"},
      {"\xc3\xa9", "Invalid character '\xc3\x83' at position 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = from_hex(c.in);
    // Stops the test here, since error() may be read only when there is no value.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.message);
  }
}

TEST(DigestTest, Sha256KnownVectorsAndIncremental) {
  EXPECT_EQ(to_hex(sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(to_hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 h;
  h.update("a");
  // An empty update must leave the state as it is, so the three calls hash the same bytes as "abc"
  // in one.
  h.update("");
  h.update("bc");
  EXPECT_EQ(h.finish(), sha256("abc"));
  // After finish the hasher starts over.
  EXPECT_EQ(h.finish(), sha256(""));
  // The source was just finished and so is at its start state; the moved-to hasher must begin from
  // there.
  Sha256 moved = std::move(h);
  moved.update("abc");
  EXPECT_EQ(moved.finish(), sha256("abc"));
}

TEST(DigestTest, HmacSha256Rfc4231) {
  // RFC 4231 test cases 1 and 2.
  const std::vector<std::uint8_t> key1(20, 0x0b);
  EXPECT_EQ(to_hex(hmac_sha256(key1, "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  const std::string key2 = "Jefe";
  // The key is taken as bytes, so the string's characters are viewed as such without a copy.
  EXPECT_EQ(
      to_hex(hmac_sha256(std::span(reinterpret_cast<const std::uint8_t*>(key2.data()), key2.size()),
                         "what do ya want for nothing?")),
      "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // An empty key is valid HMAC.
  EXPECT_EQ(to_hex(hmac_sha256({}, "")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(DigestTest, PreparedHmacKeyAgreesWithOneShot) {
  // RFC 4231 case 6: a 131-byte key is hashed first.
  const std::vector<std::uint8_t> long_key(131, 0xaa);
  EXPECT_EQ(to_hex(HmacSha256Key(long_key).mac("Test Using Larger Than Block-Size Key - Hash Key "
                                               "First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  const std::string message(200, 'm');
  // SHA-256 works in 64-byte blocks, and HMAC pads shorter keys with zeros and hashes longer ones
  // first. Sizes 63, 64 and 65 stand around that switch, while 0 and 255 cover an empty and a much
  // longer key.
  for (std::size_t size : {0, 1, 32, 63, 64, 65, 255}) {
    SCOPED_TRACE(size);
    // The fill byte is not zero for the short keys, so it differs from HMAC's zero padding. At
    // size 255 the cast wraps 256 to 0, which does no harm because that key is hashed.
    const std::vector<std::uint8_t> key(size, static_cast<std::uint8_t>(size + 1));
    const HmacSha256Key prepared(key);
    EXPECT_EQ(prepared.mac(message), hmac_sha256(key, message));
    // The prepared states are not consumed by a MAC.
    EXPECT_EQ(prepared.mac(""), hmac_sha256(key, ""));
  }
}

TEST(DigestTest, ConstantTimeEqualAndRandom) {
  // The second differs from the first only in its last byte, and the third is a prefix of it, so
  // neither an early stop nor a comparison over the shorter length would pass.
  const std::vector<std::uint8_t> a = {1, 2, 3}, b = {1, 2, 4}, c = {1, 2};
  EXPECT_TRUE(constant_time_equal(a, a));
  EXPECT_FALSE(constant_time_equal(a, b));
  EXPECT_FALSE(constant_time_equal(a, c));
  std::array<std::uint8_t, 64> x{}, y{};
  ASSERT_TRUE(random_bytes(x));
  ASSERT_TRUE(random_bytes(y));
  // Both arrays start as zeros, so a call that reported success without filling them would fail
  // here. Two real 64-byte draws being equal is too unlikely to matter.
  EXPECT_NE(x, y);
}

// Accepts just the 8-4-4-4-12 layout with lowercase digits. The length is checked first, which
// keeps the fixed hyphen positions in range.
bool is_uuid_text(const std::string& t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    // The condition is true for a bad character. The casts matter because the ctype functions are
    // undefined for negative char values.
    if (hyphen ? t[i] != '-'
               : !std::isxdigit(static_cast<unsigned char>(t[i])) ||
                     std::isupper(static_cast<unsigned char>(t[i]))) {
      return false;
    }
  }
  return true;
}

TEST(UuidTest, VersionsVariantAndText) {
  for (int i = 0; i < 50; ++i) {
    const Uuid v4 = Uuid::v4(), v7 = Uuid::v7();
    EXPECT_EQ(v4.version(), 4u);
    EXPECT_EQ(v7.version(), 7u);
    // The top two bits of byte 8 hold the variant; the mask 0xC0 keeps them, and they must read
    // binary 10.
    EXPECT_EQ(v4.bytes[8] & 0xC0, 0x80);
    EXPECT_EQ(v7.bytes[8] & 0xC0, 0x80);
    EXPECT_TRUE(is_uuid_text(v4.text())) << v4.text();
    EXPECT_EQ(parse_uuid(v7.text()), v7);
  }
  // Uppercase is accepted on input but not kept: the text comes back in lowercase.
  EXPECT_EQ(parse_uuid("0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B")->text(),
            "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
  // All 32 digits are present, but the hyphens are required.
  EXPECT_FALSE(parse_uuid("0190a1b2c3d47e5f8a9b0c1d2e3f4a5b"));
  EXPECT_FALSE(parse_uuid("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5g"));
}

TEST(UuidTest, V7CarriesTheTimeAndIncreasesUnderAStillClock) {
  // A time past the real clock: the generator never goes back behind a value it handed out.
  set_clock_for_testing([] { return time_from_unix(4'102'444'800, 417); });
  std::vector<Uuid> ids;
  // With the clock frozen, order must come from the generator itself. 5000 is more than the 4096
  // values twelve bits can count, so a counter of that width alone would run out.
  for (int i = 0; i < 5000; ++i) ids.push_back(Uuid::v7());
  set_clock_for_testing(nullptr);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  // Sorting allows equal neighbours, so this looks for duplicates; in a sorted list they would be
  // adjacent.
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  // 4102444800000 ms = 0x03bb2cc3d800 fills the first 48 bits.
  EXPECT_EQ(ids.front().text().substr(0, 13), "03bb2cc3-d800");
}

TEST(ClockTest, FormatsUtcTruncatingMicroseconds) {
  using namespace std::chrono;
  // 2026-03-05T08:15:02.000417999Z: the nanoseconds are cut, not rounded.
  const TimePoint t =
      time_from_unix(1'772'698'502) + duration_cast<system_clock::duration>(nanoseconds(417'999));
  EXPECT_EQ(rfc3339_micros(t), "2026-03-05T08:15:02.000417Z");
  EXPECT_EQ(utc_date_text(t), "2026-03-05");
  EXPECT_EQ(rfc3339_micros(time_from_unix(0)), "1970-01-01T00:00:00.000000Z");
  // One second before the epoch plus 999999 microseconds is one microsecond before it, so the date
  // must fall back to 1969.
  EXPECT_EQ(rfc3339_micros(time_from_unix(-1, 999'999)), "1969-12-31T23:59:59.999999Z");
  // 2000 is divisible by 400 and so keeps its leap day, unlike 1900.
  EXPECT_EQ(utc_date_text(time_from_unix(951'782'400)), "2000-02-29");
  // Half a second before the epoch rounds down to -1; cutting towards zero would give 0.
  EXPECT_EQ(unix_seconds(time_from_unix(-1, 500'000)), -1);
}

TEST(ClockTest, TestClockReplacesAndRestores) {
  set_clock_for_testing([] { return time_from_unix(86'400); });
  // 86400 seconds is exactly one day, hence the second of January below.
  EXPECT_EQ(unix_seconds_now(), 86'400);
  EXPECT_EQ(utc_date_text(now()), "1970-01-02");
  // Without this, later tests in the same process would still see the frozen time.
  set_clock_for_testing(nullptr);
  // The bound lies in late 2023, so this relies on the host's clock being set.
  EXPECT_GT(unix_seconds_now(), 1'700'000'000);
}

TEST(FsTest, WritesAllAndSyncs) {
  const test_support::TempDir scratch("fs-test");
  // With an empty path the file below would be created in the current directory.
  ASSERT_FALSE(scratch.path().empty());
  const auto dir = scratch.path();
  const auto file = dir / "out.bin";
  {
    auto fd = open_fd(file, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_TRUE(fd);
    std::string big(1 << 20, 'x');
    ASSERT_TRUE(write_all(fd->get(), big));
    ASSERT_TRUE(fsync_fd(fd->get()));
    // Ownership passes to the new object, and the old one must report itself invalid so that two
    // owners never hold one descriptor.
    UniqueFd moved = std::move(*fd);
    EXPECT_FALSE(fd->valid());
    EXPECT_TRUE(moved.valid());
  }
  EXPECT_EQ(std::filesystem::file_size(file), 1u << 20);
  EXPECT_TRUE(fsync_directory(dir));
  auto missing = fsync_directory(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
  auto ro = open_fd(file, O_RDONLY);
  ASSERT_TRUE(ro);
  // The descriptor is open for reading only, so the system refuses the write and the failure must
  // reach the caller.
  EXPECT_FALSE(write_all(ro->get(), "x"));
}

// Whole-file reads: at the limit is fine, one byte over is an error (never a cut), and the
// system's refusals come back as OsErrors.
TEST(FsTest, ReadsWholeFilesUpToTheLimit) {
  const test_support::TempDir scratch("fs-read-test");
  ASSERT_FALSE(scratch.path().empty());
  const std::string big(40000, 'b');  // more than one read's worth
  test_support::write_file(scratch / "big", big);
  test_support::write_file(scratch / "empty", "");
  std::filesystem::create_symlink(scratch / "big", scratch / "link");

  struct Case {
    const char* name;
    std::size_t limit;
    int flags;
    std::optional<std::string> bytes;  // empty: refused
    int code;                          // 0: too large
  };
  // The first two rows differ by one byte of limit: 40000 passes, 39999 is refused. The empty file
  // passes even with limit 0; its expected bytes are an empty string, which is not the same as
  // nullopt. The link is followed by default and refused with ELOOP under O_NOFOLLOW.
  const Case cases[] = {
      {"big", big.size(), 0, big, 0},
      {"big", big.size() - 1, 0, std::nullopt, 0},
      {"big", 10, 0, std::nullopt, 0},
      {"empty", 0, 0, "", 0},
      {"link", big.size(), 0, big, 0},
      {"link", big.size(), O_NOFOLLOW, std::nullopt, ELOOP},
      {"missing", 10, 0, std::nullopt, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " limit " << c.limit);
    auto read = read_file(scratch / c.name, c.limit, c.flags);
    if (c.bytes) {
      ASSERT_TRUE(read) << read.error().display();
      // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 40000 bytes.
      EXPECT_TRUE(*read == *c.bytes);
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().too_large(), c.code == 0);
    // The system error is read only for rows that expect one; a file over the limit is told apart
    // by too_large().
    if (c.code != 0) {
      EXPECT_EQ(read.error().os->code, c.code);
    } else {
      EXPECT_EQ(read.error().display(), fmt::format("the file is larger than {} bytes", c.limit));
    }
  }

  // A descriptor is read from where it stands, and a pipe (no size known) keeps the limit.
  auto fd = open_fd(scratch / "big", O_RDONLY);
  ASSERT_TRUE(fd);
  // Ten of the 40000 bytes remain, exactly the limit given below, so the limit counts the bytes
  // read and not the size of the file.
  ASSERT_EQ(::lseek(fd->get(), 39990, SEEK_SET), 39990);
  auto rest = read_fd(fd->get(), 10);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "bbbbbbbbbb");
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  UniqueFd reader(pipe_fds[0]);
  {
    UniqueFd writer(pipe_fds[1]);
    // Five bytes fit in the pipe's buffer, so the write finishes although nobody is reading yet.
    ASSERT_TRUE(write_all(writer.get(), "12345"));
  }
  // The writer's scope has ended by now; a write end still open could leave a reader waiting for
  // more. Five bytes against a limit of four must be refused, not cut to four.
  auto piped = read_fd(reader.get(), 4);
  ASSERT_FALSE(piped);
  EXPECT_TRUE(piped.error().too_large());
}

}  // namespace
}  // namespace orrelwick::toolkit
