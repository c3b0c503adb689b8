/*
 * Checks how a command line becomes either a set of options or one refusal, mostly by running
 * tables of argument lists through parse_command_line. Refusals are mostly compared as whole
 * texts, so rewording a message means changing its row here too, while accepted lists are compared
 * with a full HostOptions built from the defaults. Separate tests cover info_request, address text
 * and routability, instance names, and the reason given when no console log is captured. That last
 * one needs a real directory, because its answers depend on what exists on disk; the others work
 * on values in memory.
 */
#include "apps/host-http/src/command_line.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "apps/host-http/src/autostart.h"
#include "test-support/src/scratch.h"

namespace orrelwick::host {
namespace {

namespace fs = std::filesystem;

// Brackets keep empty arguments and inner spaces visible in a failure trace: {"--bind", ""}
// becomes "[--bind] []". An empty `out` marks the first argument, which works because even an
// empty argument adds "[]".
std::string join(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "[" : " [") + a + "]";
  return out;
}

// Uses EXPECT because gtest's ASSERT macros return without a value and so cannot be used in a
// function that returns one. Text that does not parse therefore records a failure and yields a
// default IpAddress, and the calling test goes on.
IpAddress ip(std::string_view text) {
  auto parsed = IpAddress::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(IpAddress{});
}

// The address in front of this tail is the normalised text, not what was typed: 0:0:0:0:0:0:0:0 is
// refused as "::".
const std::string kRefuseBindTail =
    " — name the ONE interface to listen on. Binding every interface exposes this host on "
    "every network this machine has joined.";

// The value is repeated with its quotes still on, so the user can see what really arrived.
std::string quoted_refusal(std::string_view option, std::string_view value) {
  return std::string(option) + " " + std::string(value) +
         " is wrapped in quote characters, and they arrived as part of the path: the shell or "
         "launcher passed them through instead of removing them (cmd.exe and Task Scheduler do "
         "this with single quotes). Remove the quotes.";
}

// The message is the complete expected text, not a fragment to search for.
struct RefusalCase {
  std::vector<std::string> args;
  std::string message;
};

TEST(CommandLineTest, RefusesBadArgumentsWithTheirMessages) {
  // Several rows depend on the order of parsing. An unknown option falls through to the port rule,
  // which is why --foo is reported as a bad port number. In a mode conflict the mode already set
  // is named first and the newly met one second, and repeating the same mode is no conflict. The
  // row with an embedded NUL passes its length, 9 characters plus the NUL plus "x" making 11;
  // without it the string would end at the NUL and become the valid address 127.0.0.1.
  const RefusalCase cases[] = {
      {{"--append-only"},
       "--append-only needs --replica-dir: it is a mode of the backup "
       "destination"},
      {{"--append-only", "--pair"},
       "--append-only needs --replica-dir: it is a mode of the "
       "backup destination"},
      // Ports: optional plus, digits only, at most 65535.
      {{"65536"}, "`65536` is not a port number"},
      {{"-1"}, "`-1` is not a port number"},
      {{"+"}, "`+` is not a port number"},
      {{"-"}, "`-` is not a port number"},
      {{"8080x"}, "`8080x` is not a port number"},
      {{"++8080"}, "`++8080` is not a port number"},
      {{" 80"}, "` 80` is not a port number"},
      {{"99999999999999999999"}, "`99999999999999999999` is not a port number"},
      {{"--foo"}, "`--foo` is not a port number"},
      {{"--PAIR"}, "`--PAIR` is not a port number"},
      {{"--bind=127.0.0.1"}, "`--bind=127.0.0.1` is not a port number"},
      {{""}, "`` is not a port number"},
      // Bind: an address only, never every interface.
      {{"--bind", "0.0.0.0"}, "refusing to bind 0.0.0.0" + kRefuseBindTail},
      {{"--bind", "::"}, "refusing to bind ::" + kRefuseBindTail},
      {{"--bind", "0:0:0:0:0:0:0:0"}, "refusing to bind ::" + kRefuseBindTail},
      {{"--bind", "::ffff:0.0.0.0"}, "refusing to bind ::ffff:0.0.0.0" + kRefuseBindTail},
      {{"--bind", "localhost"}, "`localhost` is not an IP address"},
      {{"--bind", "[::1]"}, "`[::1]` is not an IP address"},
      {{"--bind", "127.0.0.1:80"}, "`127.0.0.1:80` is not an IP address"},
      {{"--bind", "10.1.2"}, "`10.1.2` is not an IP address"},
      {{"--bind", "fe80::1%lo"}, "`fe80::1%lo` is not an IP address"},
      {{"--bind", ""}, "`` is not an IP address"},
      {{"--bind", std::string("127.0.0.1\0x", 11)},
       "`" + std::string("127.0.0.1\0x", 11) + "` is not an IP address"},
      // A value option takes the next argument whatever it is.
      {{"--bind", "--pair"}, "`--pair` is not an IP address"},
      // Missing values.
      {{"--bind"}, "--bind needs an interface address"},
      {{"--instance"}, "--instance needs a name"},
      {{"--replica-dir"}, "--replica-dir needs a directory path"},
      {{"--console-log"}, "--console-log needs a file path"},
      {{"--pair", "--replica-dir"}, "--replica-dir needs a directory path"},
      // Two different modes.
      {{"--pair", "--print-pairing"},
       "--pair cannot be combined with --print-pairing; run them one at a time"},
      {{"--print-pairing", "--init", "--print-pairing", "--install-autostart"},
       "--print-pairing cannot be combined with --install-autostart; run them one at a time"},
      {{"--uninstall-autostart", "--pair"},
       "--uninstall-autostart cannot be combined with --pair; run them one at a time"},
      {{"--pair", "--clients"}, "--pair cannot be combined with --clients; run them one at a time"},
      {{"--revoke", "desk", "--rotate-secret"},
       "--revoke cannot be combined with --rotate-secret; run them one at a time"},
      {{"--revoke"}, "--revoke needs a client's id8 or name (orrelwick-host --clients lists them)"},
      {{"--revoke", ""},
       "--revoke needs a client's id8 or name (orrelwick-host --clients lists them)"},
      // Paths that kept the quotes the shell should have removed.
      {{"--replica-dir", "'/srv/r'"}, quoted_refusal("--replica-dir", "'/srv/r'")},
      {{"--replica-dir", "\"C:\\backups\""}, quoted_refusal("--replica-dir", "\"C:\\backups\"")},
      {{"--replica-dir", "''"}, quoted_refusal("--replica-dir", "''")},
      {{"--console-log", "'/tmp/c.log'"}, quoted_refusal("--console-log", "'/tmp/c.log'")},
      // Instance names.
      {{"--instance", ""}, "an instance name cannot be empty"},
      {{"--instance", "night_owl"},
       "an instance name may contain only letters, digits and hyphens"},
      // The first refusal ends parsing.
      {{"x", "--bind", "0.0.0.0"}, "`x` is not a port number"},
      {{"--bind", "0.0.0.0", "x"}, "refusing to bind 0.0.0.0" + kRefuseBindTail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(join(c.args));
    const auto parsed = parse_command_line(c.args);
    // A fatal check, because the next line reads the error, which exists only when parsing failed.
    // It also ends the test at the first list that is wrongly accepted.
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message, c.message);
  }
}

TEST(CommandLineTest, RefusesArgumentsThatAreNotUtf8) {
  // The bad argument must stay last in each list, because the expected position is taken from the
  // list's size. In the third list the literal is split before "b": a hex escape takes as many hex
  // digits as follow, so "\xafb" would be read as one oversized character.
  const std::vector<std::string> lists[] = {
      {"\xff"},
      {"--replica-dir", "/srv/caf\xe9"},
      {"--pair", "--instance",
       "a\xc0\xaf"
       "b"},                              // an overlong slash
      {"--bind", "::1", "\xed\xa0\x80"},  // a surrogate
  };
  for (const auto& args : lists) {
    SCOPED_TRACE(join(args));
    const auto parsed = parse_command_line(args);
    ASSERT_FALSE(parsed.has_value());
    // Positions count from 1, so {"--replica-dir", "/srv/caf\xe9"} expects "argument 2 ". The
    // trailing space keeps "argument 1" from matching "argument 10".
    const std::string position = "argument " + std::to_string(args.size()) + " ";
    // Searching backwards from index 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(parsed.error().message.rfind(position, 0), 0u) << parsed.error().message;
    EXPECT_NE(parsed.error().message.find("is not valid UTF-8"), std::string::npos);
    // U+FFFD is the Unicode replacement character, the usual mark for bytes that do not decode.
    EXPECT_NE(parsed.error().message.find("\uFFFD"), std::string::npos);
  }
}

// Holds complete options, so an argument that also disturbs an unrelated setting can be noticed.
struct AcceptCase {
  std::vector<std::string> args;
  HostOptions expected;
};

// Starts from the defaults, so a row states only what its arguments change and stays right if a
// default moves.
HostOptions with(auto&& change) {
  HostOptions options;
  change(options);
  return options;
}

TEST(CommandLineTest, AcceptsValidArgumentLists) {
  // Where an option or the port is repeated, the last value wins: {"1", "2"} gives port 2. The
  // quote rows mark the limits of the quoted-path refusal: a path is refused when it has at least
  // two characters and begins and ends with the same quote. So '' is refused, while a lone quote,
  // a mismatched pair and an inner apostrophe are kept as they are.
  const AcceptCase cases[] = {
      {{}, HostOptions{}},
      {{"65535"}, with([](auto& o) { o.port = 65535; })},
      {{"0"}, with([](auto& o) { o.port = 0; })},
      {{"+8080"}, with([](auto& o) { o.port = 8080; })},
      {{"007"}, with([](auto& o) { o.port = 7; })},
      {{"1", "2"}, with([](auto& o) { o.port = 2; })},
      {{"--print-pairing", "--print-pairing"},
       with([](auto& o) { o.mode = RunMode::print_pairing; })},
      {{"--init", "--pair", "--init"}, with([](auto& o) {
         // --init is a flag beside the mode, not a mode itself, so it combines with --pair and may
         // be repeated.
         o.mode = RunMode::pair;
         o.init = true;
       })},
      {{"--install-autostart", "--instance", "night"}, with([](auto& o) {
         o.mode = RunMode::install_autostart;
         o.instance = "night";
       })},
      {{"--uninstall-autostart"}, with([](auto& o) { o.mode = RunMode::uninstall_autostart; })},
      {{"--clients", "--clients"}, with([](auto& o) { o.mode = RunMode::list_clients; })},
      {{"--rotate-secret", "--init"}, with([](auto& o) {
         o.mode = RunMode::rotate_secret;
         o.init = true;
       })},
      // The client named by --revoke is taken whatever it looks like; the last one counts.
      {{"--revoke", "--pair", "--revoke", "ann's laptop"}, with([](auto& o) {
         // The first --revoke takes "--pair" as its value, so pair mode is never set and there is
         // no conflict.
         o.mode = RunMode::revoke_client;
         o.revoke = "ann's laptop";
       })},
      {{"--bind", "127.0.0.1"}, with([](auto& o) { o.bind = ip("127.0.0.1"); })},
      {{"--bind", "10.1.2.3", "--bind", "::1"}, with([](auto& o) { o.bind = ip("::1"); })},
      {{"--replica-dir", "'"}, with([](auto& o) { o.replica_dir = "'"; })},
      {{"--replica-dir", "\""}, with([](auto& o) { o.replica_dir = "\""; })},
      {{"--replica-dir", "'/srv/r\""}, with([](auto& o) { o.replica_dir = "'/srv/r\""; })},
      {{"--replica-dir", "it's here"}, with([](auto& o) { o.replica_dir = "it's here"; })},
      {{"--replica-dir", "a", "--replica-dir", "b"}, with([](auto& o) { o.replica_dir = "b"; })},
      {{"--replica-dir", "--pair"}, with([](auto& o) { o.replica_dir = "--pair"; })},
      {{"--replica-dir", ""}, with([](auto& o) { o.replica_dir = ""; })},
      {{"--console-log", "/tmp/c.log", "--print-pairing"}, with([](auto& o) {
         o.console_log = "/tmp/c.log";
         o.mode = RunMode::print_pairing;
       })},
      {{"--instance", "a-1", "--instance", "b"}, with([](auto& o) { o.instance = "b"; })},
      {{"--append-only", "--replica-dir", "/srv/r", "--install-autostart"}, with([](auto& o) {
         // --append-only comes before --replica-dir here, so the rule that it needs a directory
         // can be judged only after the whole list has been read.
         o.append_only = true;
         o.replica_dir = "/srv/r";
         o.mode = RunMode::install_autostart;
       })},
      {{"--bind", "fe80::1", "--replica-dir", "/srv/r", "8080", "--pair"}, with([](auto& o) {
         // The bare 8080 between two options is still the port; its position does not matter.
         o.bind = ip("fe80::1");
         o.replica_dir = "/srv/r";
         o.port = 8080;
         o.mode = RunMode::pair;
       })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(join(c.args));
    const auto parsed = parse_command_line(c.args);
    // gtest evaluates the streamed message only when the check fails, so error() is read only when
    // there is one.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_TRUE(*parsed == c.expected);
  }
}

TEST(CommandLineTest, DefaultsServeOnLoopbackPort7345) {
  const auto parsed = parse_command_line({});
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->mode, RunMode::serve);
  EXPECT_EQ(parsed->port, 7345);
  EXPECT_FALSE(parsed->bind.has_value());
  EXPECT_FALSE(is_routable(parsed->bind));
}

// Only a lone --help or --version is answered; with anything else each is an argument
// like any other, refused by the usual rules.
TEST(CommandLineTest, HelpAndVersionCountOnlyAsTheWholeCommandLine) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(info_request(Args{"--help"}), InfoRequest::help);
  EXPECT_EQ(info_request(Args{"--version"}), InfoRequest::version);
  struct Case {
    Args args;
    std::string refusal;
  };
  // Each row must be turned down by info_request and then refused by the parser. In the last one
  // --bind takes --help as its value, so the complaint is about an address, not a port.
  const Case kCases[] = {
      {{"--help", "7345"}, "`--help` is not a port number"},
      {{"7345", "--version"}, "`--version` is not a port number"},
      {{"--pair", "--help"}, "`--help` is not a port number"},
      {{"-h"}, "`-h` is not a port number"},
      {{"--bind", "--help"}, "`--help` is not an IP address"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(join(c.args));
    EXPECT_EQ(info_request(c.args), std::nullopt);
    const auto parsed = parse_command_line(c.args);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message, c.refusal);
  }
}

TEST(CommandLineTest, AddressTextAndRoutability) {
  struct Case {
    std::string_view given;
    std::string_view text;
    bool routable;
  };
  constexpr Case cases[] = {
      {"127.0.0.1", "127.0.0.1", false},
      {"127.255.0.9", "127.255.0.9", false},
      {"::1", "::1", false},
      {"0:0:0:0:0:0:0:1", "::1", false},
      {"10.1.2.3", "10.1.2.3", true},
      {"192.168.0.7", "192.168.0.7", true},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1", true},
      {"FE80::1", "fe80::1", true},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    const IpAddress address = ip(c.given);
    EXPECT_EQ(address.text(), c.text);
    EXPECT_EQ(is_routable(address), c.routable);
  }
}

TEST(InstanceNameTest, AcceptsShortAsciiNamesWithInnerHyphens) {
  // The last name has 24 characters, exactly the maximum.
  for (std::string_view name : {"a", "Z", "night", "a-1-B", "0", "abcdefghijklmnopqrstuvwx"}) {
    SCOPED_TRACE(name);
    const auto checked = check_instance_name(name);
    ASSERT_TRUE(checked.has_value()) << checked.error();
    // The name comes back unchanged, with its letter case kept.
    EXPECT_EQ(*checked, name);
  }
}

TEST(InstanceNameTest, RefusesWithTheFirstRuleThatApplies) {
  struct Case {
    std::string_view name;
    std::string_view message;
  };
  constexpr std::string_view kLetters =
      "an instance name may contain only letters, digits and hyphens";
  constexpr std::string_view kHyphen = "an instance name cannot start or end with a hyphen";
  // Rows that break several rules fix the order of the checks: empty, length, characters, then
  // hyphens. The 27-character name also has a bad character and a leading hyphen, yet its length
  // is reported; "-a_" is reported for its underscore, not its hyphen.
  const Case cases[] = {
      {"", "an instance name cannot be empty"},
      {"abcdefghijklmnopqrstuvwxy", "instance name is 25 characters, the maximum is 24"},
      {"-abcdefghijklmnopqrstuvwxy_", "instance name is 27 characters, the maximum is 24"},
      {"caf\xc3\xa9", kLetters},  // 5 bytes: one letter outside ASCII
      {"under_score", kLetters},
      {"a b", kLetters},
      {"-a_", kLetters},
      {"-night", kHyphen},
      {"night-", kHyphen},
      {"-", kHyphen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = check_instance_name(c.name);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), c.message);
  }
}

class ConsoleLogReasonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running. With an empty path, the cases
    // built on the directory would point at the file system root.
    ASSERT_FALSE(scratch_.path().empty());
    dir_ = scratch_.path();
  }
  test_support::TempDir scratch_{"console-log"};
  fs::path dir_;
};

TEST_F(ConsoleLogReasonTest, NamesWhyNothingIsCapturedAndCreatesNothing) {
  const std::string windows =
      "--console-log is a Windows mechanism. On this platform the launcher captures stdout and "
      "stderr already — launchd through StandardOutPath, systemd through the journal — and a "
      "second redirect would be a second writer on the same file";
  const std::string not_dir_tail =
      " is not a directory — refusing to create it, because this runs before the preflight that "
      "checks this is the right home";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the checks. It supplies a parent that exists but is not a directory.
  std::ofstream(dir_ / "plain-file") << "x";
  const std::string d = dir_.string();

  struct Case {
    std::string path;
    std::string reason;
  };
  // The parent is checked before the platform, so the Windows text appears only when the parent is
  // an existing directory. For "/sub/", std::filesystem's own parent_path would give the missing
  // "/sub"; the expected answer needs the trailing separator dropped first. A bare "console.log"
  // has an empty parent, so its message starts with nothing before " is not a directory".
  const Case cases[] = {
      {"/", "/ has no parent directory"},
      {"//", "// has no parent directory"},
      {"", " has no parent directory"},
      {d + "/console.log", windows},
      {d + "//console.log", windows},
      {d + "/sub/", windows},  // a trailing separator names the directory "sub"
      {d + "/missing/console.log", d + "/missing" + not_dir_tail},
      {d + "/plain-file/console.log", d + "/plain-file" + not_dir_tail},
      {"console.log", not_dir_tail},
      {"/console.log", windows},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(console_log_reason(c.path), c.reason);
  }
  // Asking for the reason must leave the disk as it was, even for paths whose parent is missing.
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
  EXPECT_FALSE(fs::exists(dir_ / "console.log"));
}

}  // namespace
}  // namespace orrelwick::host
