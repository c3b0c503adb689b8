// The command-line client without a host: its command line and help, addresses and keys,
// the credential store, the progress bar, and the translation of failures to exit codes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/src/pinned_tls.h"
#include "client/tool/cli.h"
#include "client/tool/credential_store.h"
#include "client/tool/progress.h"
#include "client/tool/session.h"
#include "client/tool/transfer.h"
#include "client/tool/tree_transfer.h"
#include "test-support/src/process.h"
#include "test-support/src/scratch.h"

namespace orrelwick::client::tool {
namespace {

namespace fs = std::filesystem;

// What a host with the default address, SHA-256("certificate") and the secret 00..1f builds.
constexpr std::string_view kCredential =
    "ORPR01-1RRK4DSE-60Q30BHH-78VK6D1N-0FB6VM48-6Q0WMFRJ-HK7ASMFK-3B4M2RR9-DCGF8HDE-GGM5QG43-"
    "5NS20001-081G8186-0W40J2GB-1G6GW3RG-2491650N-2RBHG68T-3CE1T7GZ-8E6PP000";

using test_support::mode_of;
using test_support::read_file;
using test_support::TempDir;

// The result of one run of the client. The code starts at -1, which is not an exit status a
// process can report.
struct ClientRun {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs the built orrelwick-client with `input` on standard input and only the configuration
// places `env` names (XDG_CONFIG_HOME and HOME unset where it has none).
ClientRun run(std::vector<std::string> args, const Environment& env, std::string_view input = "") {
  // The list was passed by value, so putting the program's path in front leaves the caller's
  // arguments as they were.
  args.insert(args.begin(), ORRELWICK_CLIENT_BINARY);
  test_support::ProgramOptions options{std::string(input), {}};
  // An entry with `=` sets a variable and a bare name removes it. Both variables get an entry in
  // every run, so the settings of whoever runs the tests do not reach the client.
  options.env.push_back(env.xdg_config_home ? "XDG_CONFIG_HOME=" + *env.xdg_config_home
                                            : "XDG_CONFIG_HOME");
  options.env.push_back(env.home ? "HOME=" + *env.home : "HOME");
  const test_support::ProgramRun ran = test_support::run_program(args, options);
  // A client that dies from a signal fails the test here, with its standard error shown. The check
  // does not stop the run, so the caller's own checks still follow.
  EXPECT_EQ(ran.signal, 0) << ran.err;
  return ClientRun{ran.code, ran.out, ran.err};
}

// With no XDG_CONFIG_HOME the client falls back to HOME, so its credential belongs at
// .config/orrelwick-client/credential under the scratch directory.
Environment env_in(const TempDir& dir) { return Environment{std::nullopt, dir.path().string()}; }

TEST(ClientToolTest, EveryCommandHasHelpWithTheExitCodes) {
  // Neither variable is set, so there is no place for a credential at all, and help has to work
  // without one.
  const Environment env;
  for (const auto& command : command_table()) {
    SCOPED_TRACE(command.name);
    // Three ways to ask for the same help. In the last one, x, y and z are too many arguments for
    // a command such as health, so -h has to win over the argument count.
    for (const auto& args :
         {std::vector<std::string>{std::string(command.name), "--help"},
          std::vector<std::string>{"help", std::string(command.name)},
          std::vector<std::string>{std::string(command.name), "x", "y", "z", "-h"}}) {
      const ClientRun r = run(args, env);
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_TRUE(r.out.starts_with("Usage: orrelwick-client " + std::string(command.name)))
          << r.out;
      EXPECT_NE(r.out.find("3  cannot reach or verify the host"), std::string::npos);
      EXPECT_EQ(r.err, "");
    }
  }
  const ClientRun general = run({"--help"}, env);
  EXPECT_EQ(general.code, 0);
  // The two leading spaces tie the match to an indented entry of the command list, so a name that
  // merely occurs within a sentence does not count.
  for (const auto& command : command_table())
    EXPECT_NE(general.out.find("  " + std::string(command.name)), std::string::npos)
        << command.name;
  EXPECT_NE(general.out.find("~/.config/orrelwick-client/credential"), std::string::npos);

  // No command at all: the help, on standard error, as a usage failure.
  const ClientRun bare = run({}, env);
  EXPECT_EQ(bare.code, 2);
  EXPECT_EQ(bare.out, "");
  EXPECT_TRUE(bare.err.starts_with("Usage: orrelwick-client")) << bare.err;
}

TEST(ClientToolTest, RefusesBadCommandLinesWithExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string_view message;
  };
  // Each message is a fragment looked for in standard error. In the two pair cases with a code,
  // port 0 is refused for the address, while the address without a port is accepted and the
  // complaint moves on to the code. The tab in a key must be shown as a backslash and a t, not as
  // a raw tab. The bare import reads the empty standard input that run() supplies by default.
  const Case cases[] = {
      {{"fetch"}, "unknown command fetch"},
      {{"--pretty", "health"}, "unknown option --pretty before the command"},
      {{"health", "extra"}, "health takes no arguments, not 1 argument"},
      {{"put"}, "put takes arguments KEY [FILE|-] | -r DIR PREFIX, not 0 arguments"},
      {{"get", "a", "b", "c"}, "get takes arguments KEY [FILE|-] | -r PREFIX DIR, not 3 arguments"},
      {{"put", "-r", "dir"}, "put -r takes two arguments, DIR PREFIX, not 1"},
      {{"get", "-r", "a", "b", "c"}, "get -r takes two arguments, PREFIX DIR, not 3"},
      {{"ls", "-r"}, "ls has no option -r"},
      {{"pair", "127.0.0.1:7345"}, "pair takes arguments ADDRESS CODE, not 1 argument"},
      {{"get", "--pretty", "a"}, "get has no option --pretty"},
      {{"health", "--no-progress"}, "health has no option --no-progress"},
      {{"import", "--address"}, "--address needs HOST:PORT"},
      {{"help", "fetch"}, "unknown command fetch"},
      {{"pair", "127.0.0.1:0", "ORPS1-00000-00000"}, "has no valid port"},
      {{"pair", "127.0.0.1", "ORPS1-0000"}, "the pairing code"},
      {{"get", "a b"}, "` ` cannot be sent this way"},
      {{"head", "%20"}, "`%` cannot be sent this way"},
      {{"rm", "a\tb"}, "`\\t` cannot be sent this way"},
      {{"put", "--", "a?b"}, "`?` cannot be sent this way"},
      {{"import"}, "standard input does not hold a pairing credential"},
      {{"get", "k", "-o"}, "-o needs FILE (or - for standard output)"},
      {{"get", "k", "--output="}, "-o needs FILE (or - for standard output)"},
      {{"get", "k", "f", "-o", "g"}, "get takes FILE once: as -o FILE or after KEY, not both"},
      {{"get", "-r", "-o", "x", "p", "d"}, "get -r writes into DIR; -o goes with one KEY"},
      {{"put", "-o", "x", "k"}, "put has no option -o"},
      {{"ls", "-q"}, "ls has no option -q"},
  };
  // One home serves all the cases, so a credential stored by any of them would still be there for
  // the check after the loop.
  TempDir home;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "" : c.args[0] + " " + std::string(c.message));
    const ClientRun r = run(c.args, env_in(home));
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // Errors belong on standard error alone, so that a caller who redirects the output does not
    // take a message for data.
    EXPECT_EQ(r.out, "");
  }
  // None of them stored anything.
  EXPECT_FALSE(fs::exists(home.path() / ".config" / "orrelwick-client" / "credential"));
}

TEST(ClientToolTest, ParsesOptionsAnywhereAndKeysAfterTheEndOfOptions) {
  // Options count even after the key, and a lone `-` is an argument and not an option, so `k` and
  // `-` are what remains.
  auto parsed =
      parse_command_line(std::vector<std::string>{"put", "k", "--no-progress", "-", "--pretty"});
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->args, (std::vector<std::string>{"k", "-"}));
  EXPECT_TRUE(parsed->pretty);
  EXPECT_TRUE(parsed->no_progress);

  // After `--` everything is an argument: `--pretty` becomes text and its flag stays false, and a
  // key may begin with a dash.
  auto dashed = parse_command_line(std::vector<std::string>{"get", "--", "-k", "--pretty"});
  ASSERT_TRUE(dashed) << dashed.error();
  EXPECT_EQ(dashed->args, (std::vector<std::string>{"-k", "--pretty"}));
  EXPECT_FALSE(dashed->pretty);

  // -o takes the next word as its value even when that is `-`, so `k` is the only argument left.
  auto quiet = parse_command_line(std::vector<std::string>{"get", "-q", "k", "-o", "-"});
  ASSERT_TRUE(quiet) << quiet.error();
  EXPECT_TRUE(quiet->quiet);
  EXPECT_EQ(quiet->output, "-");
  EXPECT_EQ(quiet->args, std::vector<std::string>{"k"});
  auto output = parse_command_line(std::vector<std::string>{"get", "--output=a.bin", "k"});
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ(output->output, "a.bin");

  // The value after `=` is kept as written, brackets and port included; parse_host_address is what
  // takes such a text apart.
  auto address = parse_command_line(std::vector<std::string>{"import", "--address=[::1]:9"});
  ASSERT_TRUE(address) << address.error();
  EXPECT_EQ(address->address, "[::1]:9");
}

TEST(ClientToolTest, ParsesHostAddresses) {
  struct Case {
    std::string_view text;
    std::string_view host;  // empty: refused
    std::uint16_t port;
  };
  // Without a port, 7345 is filled in. A bare fe80::1 has several colons, so it is taken whole as
  // an address and not split at the last one; an IPv6 address with a port needs brackets. Ports
  // run from 1 to 65535: 65536 is refused and not wrapped round to 0, and a sign as in +80 is not
  // accepted as part of a number.
  constexpr Case kCases[] = {
      {"127.0.0.1:7345", "127.0.0.1", 7345},
      {"127.0.0.1", "127.0.0.1", 7345},
      {"backup.local:8443", "backup.local", 8443},
      {"[::1]:9000", "::1", 9000},
      {"[::1]", "::1", 7345},
      {"fe80::1", "fe80::1", 7345},
      {"127.0.0.1:65535", "127.0.0.1", 65535},
      {"127.0.0.1:65536", "", 0},
      {"127.0.0.1:0", "", 0},
      {"127.0.0.1:", "", 0},
      {"127.0.0.1:+80", "", 0},
      {":7345", "", 0},
      {"[::1", "", 0},
      {"[::1]x", "", 0},
      {"", "", 0},
      {"a b:80", "", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_host_address(c.text);
    // An empty host in the table stands for a refusal. The streamed text shows the host that was
    // wrongly accepted or the error that was not expected.
    EXPECT_EQ(parsed.has_value(), !c.host.empty()) << (parsed ? parsed->host : parsed.error());
    if (parsed && !c.host.empty()) {
      EXPECT_EQ(parsed->host, c.host);
      EXPECT_EQ(parsed->port, c.port);
      // The stored form reads back as the same address.
      auto again = parse_host_address(parsed->text());
      ASSERT_TRUE(again);
      EXPECT_EQ(again->host, parsed->host);
      EXPECT_EQ(again->port, parsed->port);
    }
  }
  // The brackets are needed: ::1:7345 without them would itself read as an IPv6 address.
  EXPECT_EQ((HostAddress{"::1", 7345}.text()), "[::1]:7345");
}

TEST(ClientToolTest, FindsTheCredentialWhereTheBaseDirectoryRulesSay) {
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string_view path;  // empty: no place
  };
  // XDG_CONFIG_HOME counts only when it holds an absolute path; a relative or empty value is
  // passed over in favour of HOME with .config added. When HOME is missing or empty too, there is
  // no path, and the caller gets an empty result instead of a path relative to the current
  // directory.
  const Case cases[] = {
      {"/x/config", "/home/ann", "/x/config/orrelwick-client/credential"},
      {"relative/config", "/home/ann", "/home/ann/.config/orrelwick-client/credential"},
      {"", "/home/ann", "/home/ann/.config/orrelwick-client/credential"},
      {std::nullopt, "/home/ann", "/home/ann/.config/orrelwick-client/credential"},
      {"/x/config", std::nullopt, "/x/config/orrelwick-client/credential"},
      {std::nullopt, std::nullopt, ""},
      {std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    auto path = credential_path(Environment{c.xdg, c.home});
    EXPECT_EQ(path.has_value(), !c.path.empty());
    if (path) {
      EXPECT_EQ(path->string(), c.path);
    }
  }
}

TEST(ClientToolTest, StoresTheCredentialPrivatelyAndReplacesItWhole) {
  TempDir dir;
  // Neither config nor orrelwick-client exists yet, so the first save has to create two levels,
  // and the mode checks below cover both.
  const fs::path path = dir.path() / "config" / "orrelwick-client" / "credential";
  StoredCredential first{std::string(kCredential), HostAddress{"::1", 9000}, "desk"};
  ASSERT_TRUE(save_credential(path, first));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  EXPECT_EQ(mode_of(path.parent_path().parent_path()), 0700u);
  // The file's whole format: the credential on the first line, then an address line and a name
  // line, each written only when it has a value. An IPv6 address is stored with its brackets so
  // that it can be read back.
  EXPECT_EQ(read_file(path), std::string(kCredential) + "\naddress [::1]:9000\nname desk\n");
  auto loaded = load_credential(path);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->credential_text, kCredential);
  EXPECT_EQ(loaded->name, "desk");
  ASSERT_TRUE(loaded->address);
  EXPECT_EQ(loaded->address->host, "::1");
  EXPECT_EQ(loaded->address->port, 9000);

  // A directory that someone opened up is made private again; the new file replaces the old
  // one and leaves no temporary file behind.
  ASSERT_EQ(::chmod(path.parent_path().c_str(), 0755), 0);
  // This credential has neither address nor name, so the new file is shorter than the old one.
  // Comparing the full text below shows that no line of the old file survived.
  ASSERT_TRUE(save_credential(
      path, StoredCredential{std::string(kCredential), std::nullopt, std::nullopt}));
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  EXPECT_EQ(read_file(path), std::string(kCredential) + "\n");
  // The directory is listed in full, since a leftover temporary file would have a name the test
  // cannot know beforehand.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path.parent_path()))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"credential"});
  auto reloaded = load_credential(path);
  ASSERT_TRUE(reloaded);
  EXPECT_FALSE(reloaded->address);
}

TEST(ClientToolTest, RefusesCredentialsThatAreMissingExposedOrDamaged) {
  TempDir dir;
  const fs::path path = dir.path() / "credential";
  auto missing = load_credential(path);
  ASSERT_FALSE(missing);
  // A missing file has a kind of its own, apart from unusable, because the remedy is to pair and
  // not to repair a file.
  EXPECT_EQ(missing.error().kind, LoadError::Kind::not_paired);
  EXPECT_NE(missing.error().message.find("orrelwick-client pair ADDRESS CODE"), std::string::npos);

  ASSERT_TRUE(save_credential(
      path, StoredCredential{std::string(kCredential), std::nullopt, std::nullopt}));
  // Mode 0640 lets the group read the file, which is enough for a refusal even though the content
  // is intact.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  auto exposed = load_credential(path);
  ASSERT_FALSE(exposed);
  EXPECT_EQ(exposed.error().kind, LoadError::Kind::unusable);
  EXPECT_NE(exposed.error().message.find("its mode 0640"), std::string::npos);
  // The refusal names the file but never shows what is in it.
  EXPECT_EQ(exposed.error().message.find("ORPR01"), std::string::npos);

  std::string damaged(kCredential);
  // Changes one character and is certain to change it: an A becomes B, anything else becomes A.
  // Here the 0 at index 20 turns 60Q30BHH into 60Q3ABHH. Length and grouping stay right, so the
  // refusal has to come from the content.
  damaged[20] = damaged[20] == 'A' ? 'B' : 'A';
  // The temporary stream is closed at the end of this statement, so the text is on file before the
  // load below opens it.
  std::ofstream(path, std::ios::trunc) << damaged << "\n";
  // Truncating a file keeps its mode, which is still 0640 from above. Without this line the load
  // could be refused for the mode, and the damage would go untested.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  auto broken = load_credential(path);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, LoadError::Kind::unusable);
  EXPECT_NE(broken.error().message.find("pair again"), std::string::npos);

  // Far larger than any credential: refused whole, not read as its first part.
  std::ofstream(path, std::ios::trunc) << kCredential << "\n" << std::string(70000, '#') << "\n";
  // The first line is a complete, valid credential, so a reader that stopped at a size limit would
  // find nothing wrong with what it had read.
  auto oversized = load_credential(path);
  ASSERT_FALSE(oversized);
  EXPECT_EQ(oversized.error().message,
            "the credential " + path.string() + " is too large; pair again");
}

TEST(ClientToolTest, ImportStoresTheCredentialAndCommandsThenNeedNoPairing) {
  TempDir home;
  const fs::path stored = home.path() / ".config" / "orrelwick-client" / "credential";
  // The spaces before the credential and the blank lines after it are trimmed: the stored file
  // must hold the bare text and a single newline.
  const ClientRun imported =
      run({"import"}, env_in(home), "  " + std::string(kCredential) + "\n\n");
  EXPECT_EQ(imported.code, 0) << imported.err;
  // No address was given and none is stored, so the one reported here comes out of the credential
  // itself.
  EXPECT_NE(imported.out.find("the host at 127.0.0.1:7345"), std::string::npos) << imported.out;
  EXPECT_EQ(imported.out.find("ORPR01"), std::string::npos);
  EXPECT_EQ(read_file(stored), std::string(kCredential) + "\n");
  EXPECT_EQ(mode_of(stored), 0600u);

  // A second import replaces the first without asking. The address given on the command line
  // becomes a line of its own, and the commands below use it in place of the one inside the
  // credential.
  const ClientRun elsewhere =
      run({"import", "--address", "127.0.0.1:1"}, env_in(home), kCredential);
  EXPECT_EQ(elsewhere.code, 0) << elsewhere.err;
  EXPECT_EQ(read_file(stored), std::string(kCredential) + "\naddress 127.0.0.1:1\n");

  // whoami tells the stored pairing without a request and without the secret.
  const ClientRun who = run({"whoami"}, env_in(home));
  EXPECT_EQ(who.code, 0) << who.err;
  EXPECT_NE(who.out.find("host address: 127.0.0.1:1\ncertificate fingerprint: "), std::string::npos)
      << who.out;
  EXPECT_NE(who.out.find("this client: (no name given when it paired)"), std::string::npos);
  // The secret is the bytes 00, 01, 02 and so on, so its hex form would begin with these digits.
  EXPECT_EQ(who.out.find("000102030405"), std::string::npos) << "the secret 00..1f was printed";

  // Nothing listens on port 1: the command gets as far as connecting, and says so.
  const ClientRun unreachable = run({"health"}, env_in(home));
  EXPECT_EQ(unreachable.code, 3);
  EXPECT_NE(unreachable.err.find("cannot reach the host at 127.0.0.1:1"), std::string::npos)
      << unreachable.err;

  // An exposed credential is a local file problem, and stops before any connection.
  ASSERT_EQ(::chmod(stored.c_str(), 0644), 0);
  // The same command gave exit code 3 a moment ago, when it tried to connect. Code 4 therefore
  // shows that the file's mode is checked first.
  const ClientRun exposed = run({"health"}, env_in(home));
  EXPECT_EQ(exposed.code, 4);
  EXPECT_NE(exposed.err.find("refusing to use the credential"), std::string::npos);
}

TEST(ClientToolTest, CommandsOfAClientThatIsNotPairedExitTwo) {
  TempDir home;
  // The first element spells out the vector type, from which the type of the whole list is
  // deduced; the bare braces after it are then converted to it.
  for (const auto& args : {std::vector<std::string>{"health"},
                           {"ls"},
                           {"get", "k", "-"},
                           {"children"},
                           {"open", "/srv/notes"},
                           {"whoami"}}) {
    SCOPED_TRACE(args[0]);
    const ClientRun r = run(args, env_in(home));
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("not paired with a host yet"), std::string::npos) << r.err;
  }
  // A bad key is named before the missing pairing.
  const ClientRun key = run({"put", "a b", "-"}, env_in(home));
  // Both the key and the pairing are wrong here, so the message shows which check runs first.
  EXPECT_EQ(key.code, 2);
  EXPECT_NE(key.err.find("cannot be sent this way"), std::string::npos);
  // An argument that JSON cannot carry.
  const ClientRun bytes = run({"open", "/srv/\xff"}, env_in(home));
  // The byte 0xff occurs nowhere in UTF-8. This client is not paired either, so the argument is
  // checked before the credential is loaded.
  EXPECT_EQ(bytes.code, 2);
  EXPECT_NE(bytes.err.find("not valid UTF-8"), std::string::npos);
}

TEST(ClientToolTest, TranslatesFailuresToExitCodesAndPlainMessages) {
  using Kind = ClientError::Kind;
  struct Case {
    Kind kind;
    ExitCode code;
    std::string_view says;
  };
  // The fragments tell the kinds apart, and the loop also checks that the original message is kept
  // in each. A file error goes out as a local problem, with its own exit code and no sentence
  // about the host to look for.
  constexpr Case kCases[] = {
      {Kind::connect, ExitCode::unreachable, "cannot reach the host at 127.0.0.1:7345: "},
      {Kind::tls, ExitCode::unreachable, "could not set up TLS with the host at 127.0.0.1:7345"},
      {Kind::pin_mismatch, ExitCode::unreachable, "may have been re-minted"},
      {Kind::io, ExitCode::unreachable, "the connection to the host at 127.0.0.1:7345 failed"},
      {Kind::protocol, ExitCode::unreachable, "could not be read"},
      {Kind::file, ExitCode::local_file, "what happened"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.says));
    // The timeout flag is left at false here. That is why an io failure counts as unreachable in
    // this table, while the timed-out one further down, of the same kind, counts as temporary.
    const Failure f =
        failure_from_client_error(ClientError{c.kind, "what happened"}, "127.0.0.1:7345");
    EXPECT_EQ(f.code, c.code);
    EXPECT_NE(f.message.find(c.says), std::string::npos) << f.message;
    EXPECT_NE(f.message.find("what happened"), std::string::npos);
  }

  // Only the text of the JSON member `error` is passed on; the message, compared in full, has no
  // trace of `code`.
  const Failure missing = failure_from_answer(
      404, "Not Found", R"({"error":"no object under key `a`","code":"object_missing"})");
  EXPECT_EQ(missing.code, ExitCode::refused);
  EXPECT_EQ(missing.message, "the host answered 404 Not Found: no object under key `a`");
  // A refused signature is told in plain words, without the host's text of the wire format.
  const Failure unsigned_ =
      failure_from_answer(401, "Unauthorized",
                          R"({"error":"Authorization: Orrelwick1-HMAC-SHA256 ts=<unix seconds>"})");
  EXPECT_EQ(unsigned_.code, ExitCode::refused);
  EXPECT_EQ(unsigned_.message,
            "the host refused this client's signature (401). The two likely causes: this "
            "client's pairing was revoked or the host's secret was rotated, so pair again; or "
            "this computer's clock is more than five minutes away from the host's.");
  // Worth a retry: a 503, and a host that said nothing in time.
  EXPECT_EQ(failure_from_answer(503, "Service Unavailable", R"({"error":"no destination"})").code,
            ExitCode::temporary);
  // The message already names the host and the wait, so the translation below adds just the advice
  // to try again and does not put the address in a second time.
  ClientError silent{Kind::io, "the host at 127.0.0.1:7345 did not answer within 15 s"};
  silent.timed_out = true;
  const Failure late = failure_from_client_error(silent, "127.0.0.1:7345");
  EXPECT_EQ(late.code, ExitCode::temporary);
  EXPECT_EQ(late.message, "the host at 127.0.0.1:7345 did not answer within 15 s; try again later");
  // The answer is not JSON, so its text is quoted as it came, except that the escape byte turns
  // into `?`: printed raw, ESC[2J would clear the user's terminal. The empty reason phrase leaves
  // no gap between 502 and the colon.
  const Failure odd = failure_from_answer(502, "", "<html>\x1b[2J</html>");
  EXPECT_EQ(odd.message, "the host answered 502: <html>?[2J</html>");
}

// A host that takes the connection and then says nothing is told as a timeout, with where
// and how long, and counts as worth a retry.
TEST(ClientToolTest, ASilentHostIsATimeoutWorthARetry) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // The port stays zero, which asks the kernel to pick a free one; getsockname reads the choice
  // back below. A fixed port could clash with another program.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);  // never accepted: the kernel completes the connect
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::uint16_t port = ntohs(address.sin_port);

  ConnectOptions options;
  // Short, to keep the test quick. The TCP connect succeeds, so this limit runs out while the
  // client waits for the host's side of the handshake.
  options.timeout = std::chrono::milliseconds(300);
  auto opened = PinnedConnection::open("127.0.0.1", port, Fingerprint{}, options);
  ::close(listener);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().timed_out);
  const std::string where = "127.0.0.1:" + std::to_string(port);
  // The wait was 300 ms, but the message gives whole seconds and says 1 s, since 0 s would tell
  // the reader nothing.
  EXPECT_EQ(opened.error().message, "the host at " + where + " did not answer within 1 s");
  EXPECT_EQ(failure_from_client_error(opened.error(), where).code, ExitCode::temporary);
}

TEST(ClientToolTest, RendersProgressFrames) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  // 256 of 1024 MiB is 25 %, which fills 6 of the bar's 24 cells. 256 MiB in 2 seconds is 128
  // MiB/s, and the remaining 768 MiB at that rate take 6 seconds.
  EXPECT_EQ(render_progress("get k", 256 * kMiB, 1024 * kMiB, 2.0, false),
            "get k  25% [######------------------]  256.0 MiB / 1.00 GiB  128.0 MiB/s  0:06 left");
  // With the last argument true the time shown is what the whole transfer took, 1024 MiB at 128
  // MiB/s being 8 seconds, and not what is left.
  EXPECT_EQ(render_progress("get k", 1024 * kMiB, 1024 * kMiB, 8.0, true),
            "get k 100% [########################]  1.00 GiB / 1.00 GiB  128.0 MiB/s  in 0:08");
  // Without a known total there is no percentage, bar or time left, only the amount and the rate:
  // 1536 bytes are 1.5 KiB, and in half a second that makes 3.0 KiB/s.
  EXPECT_EQ(render_progress("reading standard input", 1536, std::nullopt, 0.5, false),
            "reading standard input  1.5 KiB  3.0 KiB/s");
  // Both divisions would be by zero here. An empty object counts as complete, and zero elapsed
  // time gives a rate of 0 with nothing left to wait for.
  EXPECT_EQ(render_progress("put k", 0, 0, 0.0, false),
            "put k 100% [########################]  0 B / 0 B  0 B/s  0:00 left");
  // Here bytes remain but there is no rate yet, so the time left is unknown and shown as dashes.
  EXPECT_EQ(render_progress("put k", 0, 100, 0.0, false),
            "put k   0% [------------------------]  0 B / 100 B  0 B/s  --:-- left");
  // The largest amount still shown in plain bytes; 1024 would be the first in KiB.
  EXPECT_EQ(human_bytes(1023), "1023 B");
  EXPECT_EQ(human_bytes(10 * kMiB), "10.0 MiB");
  // Just short of a unit is shown in that unit, not as 1024.0 of the one below.
  EXPECT_EQ(human_bytes(kMiB - 1), "1.00 MiB");
  EXPECT_EQ(human_bytes(1024 * kMiB - 1), "1.00 GiB");
}

TEST(ClientToolTest, TellsBinaryDataFromText) {
  struct Case {
    std::string_view bytes;
    bool whole;
    bool binary;
  };
  using namespace std::string_view_literals;
  // `whole` tells whether the bytes are the entire object or just its beginning. Tabs and line
  // ends count as text; a zero byte or broken UTF-8 does not. The sv suffix keeps the zero byte,
  // at which a plain literal would end. In caf\xe9 the last byte announces two more that do not
  // come, and in \xc3( the second byte is no continuation. \x82 is a continuation byte with no
  // start, and \xff can start nothing, so more data could not mend either.
  const Case kCases[] = {
      {"", true, false},
      {"plain text\n\ttabbed\r\n", true, false},
      {"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x93\x9d", true, false},
      {"a\0b"sv, true, true},
      {"\x89PNG\r\n\x1a\n", true, true},
      {"caf\xe9", true, true},
      {"\xc3(", true, true},
      // The beginning of more: a character cut off at the end is not held against it ...
      {"euro \xe2\x82", false, false},
      {"pen \xf0\x9f\x93", false, false},
      {"\xc3", false, false},
      // ... but the same bytes as the whole object are broken UTF-8, and so is a cut that
      // is not a character's beginning.
      {"euro \xe2\x82", true, true},
      {"\x82\x82", false, true},
      {"\xff", false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.bytes) + (c.whole ? " (whole)" : " (beginning)"));
    // The length is passed explicitly, so the case with a zero byte in the middle reaches the
    // function complete.
    EXPECT_EQ(looks_binary({reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()},
                           c.whole),
              c.binary);
  }
}

TEST(ClientToolTest, AProgressMeterDrawsOnlyWhenEnabled) {
  TempDir dir;
  const fs::path file = dir.path() / "err";
  // All three meters write through this one descriptor, so their output lands in the file one
  // after another and the checks at the end can rely on that order.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  {
    // Disabled, the meter must write nothing at all, not even the closing newline of finish.
    ProgressMeter off(fd, false, "get k", 10);
    off.advance(10);
    off.finish();
  }
  EXPECT_EQ(read_file(file), "");
  {
    ProgressMeter on(fd, true, "get k", 10);
    // The first advance draws at once, which gives the 40 % frame that the file must begin with.
    on.advance(4);
    on.advance(6);  // within the redraw interval: not drawn until finish
    on.finish();
  }
  {
    ProgressMeter failed(fd, true, "get k", 10);
    failed.advance(3);
    // Ends the line without claiming success: the last state, 30 %, is drawn again with its time
    // left, where finish would have shown 100 % and the time taken.
    failed.abandon();
  }
  ::close(fd);
  // Each frame begins with a carriage return, which overwrites the one before, and ESC[K erases
  // what a longer earlier frame left behind. The newline comes only when a meter finishes or is
  // abandoned, so the 30 % frame of the third meter starts right after the newline of the second.
  const std::string drawn = read_file(file);
  EXPECT_TRUE(drawn.starts_with("\rget k  40% [")) << drawn;
  EXPECT_NE(drawn.find("\rget k 100% ["), std::string::npos) << drawn;
  EXPECT_NE(drawn.find(" in 0:00\x1b[K\n\rget k  30% ["), std::string::npos) << drawn;
  EXPECT_TRUE(drawn.ends_with("left\x1b[K\n")) << drawn;
}

// Reads back what it is given, in small pieces, and keeps what is written to it.
class ScriptedChannel final : public ByteChannel {
 public:
  explicit ScriptedChannel(std::string incoming) : incoming_(std::move(incoming)) {}
  Result<void, ClientError> write_all(std::span<const std::uint8_t> bytes) override {
    written.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return {};
  }
  Result<std::size_t, ClientError> read_some(std::span<std::uint8_t> out) override {
    // Hands out at most five bytes however large the buffer is, so a response head always arrives
    // in several pieces. Once everything has been delivered the minimum is 0, which is how a
    // channel reports the end of the stream.
    const std::size_t n = std::min({out.size(), std::size_t{5}, incoming_.size() - offset_});
    std::copy_n(incoming_.data() + offset_, n, out.data());
    offset_ += n;
    return n;
  }
  std::string authority() const override { return "127.0.0.1:7345"; }
  std::string written;

 private:
  std::string incoming_;
  std::size_t offset_ = 0;
};

// A view and not a copy: the text has to outlive the span. The literals passed below live as long
// as the program.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(ClientToolTest, AWatchedChannelCountsBodyBytesAndKeepsTheResponseHead) {
  ScriptedChannel inner("HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\n{}");
  WatchedChannel watched(inner);
  std::uint64_t reported = 0;
  // The callback is given the bytes of each step and not a running total, so adding them up must
  // reach the same figure as body_bytes_written.
  watched.on_body_written([&](std::uint64_t n) { reported += n; });
  // The head's blank line split across writes, then the body in two pieces.
  ASSERT_TRUE(watched.write_all(bytes_of("POST /x HTTP/1.1\r\nA: \r\n\r")));
  // The first write stopped after \r\n\r, so the newline here completes the blank line and belongs
  // to the head. Only the four bytes of `body` count.
  ASSERT_TRUE(watched.write_all(bytes_of("\nbody")));
  // A second blank line, now inside the body, is ordinary data: all eight bytes count, and 4 + 8
  // makes the 12 expected below.
  ASSERT_TRUE(watched.write_all(bytes_of("\r\n\r\nmore")));
  EXPECT_EQ(watched.body_bytes_written(), 12u);
  EXPECT_EQ(reported, 12u);
  // Watching must not alter the traffic: the inner channel has received the same bytes in the same
  // order.
  EXPECT_EQ(inner.written, "POST /x HTTP/1.1\r\nA: \r\n\r\nbody\r\n\r\nmore");

  std::vector<std::uint8_t> piece(64);
  // Until the blank line of the response has been read there is no head to return.
  EXPECT_FALSE(watched.response_head());
  std::string read;
  while (true) {
    auto got = watched.read_some(piece);
    ASSERT_TRUE(got);
    if (*got == 0) break;
    read.append(reinterpret_cast<const char*>(piece.data()), *got);
  }
  EXPECT_EQ(read, "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\n{}");
  ASSERT_TRUE(watched.response_head());
  // The head is kept without the blank line that ends it and without the body, although with
  // pieces of five bytes the end of the head and the start of the body can share a read.
  EXPECT_EQ(*watched.response_head(), "HTTP/1.1 404 Not Found\r\nContent-Length: 2");

  const HeadSummary summary = summarize_head(*watched.response_head());
  EXPECT_EQ(summary.status, 404);
  EXPECT_EQ(summary.content_length, 2u);
  // The header name is matched in either case, and spaces around the value are ignored.
  EXPECT_EQ(summarize_head("HTTP/1.1 200 OK\r\ncontent-LENGTH:  1073741824 ").content_length,
            1073741824u);
  // A status of 0 stands for a first line that is not HTTP; no real answer carries that number.
  EXPECT_EQ(summarize_head("SSH-2.0-x").status, 0);
}

TEST(ClientToolTest, MapsListedKeysToPathsInsideTheTargetOnly) {
  struct Case {
    std::string_view key;
    std::string_view prefix;
    std::vector<std::string> segments;  // empty: refused
  };
  // What follows the prefix is split at the slashes, and every segment has to be a plain name. `.`
  // and `..` are refused, and so are empty segments, which come from a leading, doubled or
  // trailing slash; photos//etc would otherwise leave /etc, an absolute path that replaces the
  // target directory when joined to it. A backslash, a zero byte, a key outside the prefix and a
  // key equal to it are refused as well. The explicit length 9 keeps the zero byte in the view.
  // Names such as .hidden are allowed.
  const Case cases[] = {
      {"photos/a.jpg", "photos/", {"a.jpg"}},
      {"photos/2024/.hidden", "photos/", {"2024", ".hidden"}},
      {"a/b", "", {"a", "b"}},
      {"photos/..", "photos/", {}},
      {"photos/x/../../etc/passwd", "photos/", {}},
      {"photos/./a", "photos/", {}},
      {"/etc/passwd", "", {}},
      {"photos//etc", "photos/", {}},
      {"photos/a/", "photos/", {}},
      {"photos/", "photos/", {}},
      {"other/a", "photos/", {}},
      {"photos/a\\..\\b", "photos/", {}},
      {std::string_view("photos/a\0b", 9), "photos/", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key));
    auto mapped = local_segments(c.key, c.prefix);
    EXPECT_EQ(mapped.has_value(), !c.segments.empty()) << (mapped ? "" : mapped.error());
    if (mapped) {
      EXPECT_EQ(*mapped, c.segments);
    }
  }
  // The added slash keeps photos from also matching a key such as photos2/a. An empty prefix stays
  // empty and so covers all keys; a slash there would match none of the ordinary ones.
  EXPECT_EQ(tree_prefix("photos"), "photos/");
  EXPECT_EQ(tree_prefix("photos/"), "photos/");
  EXPECT_EQ(tree_prefix(""), "");
}

}  // namespace
}  // namespace orrelwick::client::tool
