/*
 * Checks host start-up at two levels: path, environment and identity helpers called in-process,
 * and the built binary run as a child process in a temporary home. The process tests choose
 * arguments, environment and sometimes planted files, launch through run_host, then judge the exit
 * code, the output and what is left on disk. Temporary directories are created inside the tests or
 * their loops, so no case inherits state from another test. Refusals are compared with full
 * message texts or telling parts of them, so a wording change in the host has to be matched here.
 */
#include "apps/host-http/src/startup.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "apps/host-http/tests/support/scratch.h"
#include "test-support/src/process.h"

namespace orrelwick::host {
namespace {

namespace fs = std::filesystem;
using scratch::mode_of;
using scratch::read_file;
using scratch::TempDir;
using scratch::tree;
using scratch::write_file;
using namespace std::chrono_literals;

// ---- The real binary, started in a prepared environment ----

struct HostLaunch {
  // Arguments after the program name, which run_host puts in front.
  std::vector<std::string> args = {};
  // HOME and USERPROFILE are removed from the inherited environment; these are set.
  std::map<std::string, std::string> env = {};
  // Matters when HOME is empty or unset, because a relative state directory would then land here.
  fs::path cwd = {};
  // When standard error holds this text, the host is ended (a serving host never exits).
  std::string stop_after = {};
};

// The host binary with NO_COLOR=1; its exit code is -1 when it was ended.
test_support::ProgramRun run_host(const HostLaunch& launch) {
  std::vector<std::string> argv{ORRELWICK_HOST_BINARY};
  argv.insert(argv.end(), launch.args.begin(), launch.args.end());
  test_support::ProgramOptions options;
  // A bare name removes a variable and NAME=value sets one. The removals stand ahead of the values
  // from launch.env, so a HOME given there follows the bare HOME. An empty value becomes "HOME=",
  // which is set but empty and differs from leaving the entry out.
  options.env = {"HOME", "USERPROFILE", "NO_COLOR=1"};
  for (const auto& [name, value] : launch.env) options.env.push_back(name + "=" + value);
  options.cwd = launch.cwd;
  options.stop_after = launch.stop_after;
  options.timeout = 30s;
  const test_support::ProgramRun run = test_support::run_program(argv, options);
  // EXPECT is used because gtest's ASSERT macros need a function returning void. After a failure
  // here the caller still gets the run and goes on with its own checks.
  EXPECT_TRUE(run.started) << run.err;
  EXPECT_FALSE(run.timed_out) << "the host did not finish in time";
  return run;
}

// The prefix goes on the first line only, even if the message has line breaks of its own. The
// closing newline lets several tagged messages be joined into one expected output.
std::string tagged(std::string_view message) {
  return "[orrelwick-host] " + std::string(message) + "\n";
}

// The lines of every audit file in a log directory.
std::vector<std::string> audit_lines(const fs::path& log_dir) {
  std::vector<std::string> lines;
  // With an error code, a missing directory gives an empty iteration instead of an exception, so
  // the result is simply no lines.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(log_dir, ec)) {
    // rfind with position 0 can match only at the start, which makes this a prefix test;
    // console.log in the same directory is skipped.
    if (entry.path().filename().string().rfind("audit-", 0) != 0) continue;
    std::istringstream in(read_file(entry.path()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  return lines;
}

// The reason is pasted into the regular expression unescaped, so it must hold no special
// characters; identity_unusable and secret_unusable qualify. With code 5 the first of these ends
// the pattern in "reason=identity_unusable code=5".
std::string start_failed_line_pattern(std::string_view reason, int code) {
  return "\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{6}Z  WARN "
         "orrelwick\\.host_lifecycle_failed: op=\"host_start_failed\" fields=reason=" +
         std::string(reason) + " code=" + std::to_string(code);
}

// regex_match must cover the whole line, so a pattern for code=5 does not accept code=50. One
// matching line is enough, wherever it stands among the others.
bool has_start_failed(const fs::path& log_dir, std::string_view reason, int code) {
  const std::regex pattern(start_failed_line_pattern(reason, code));
  for (const auto& line : audit_lines(log_dir)) {
    if (std::regex_match(line, pattern)) return true;
  }
  return false;
}

// Starts with the line breaks that follow the directory name and ends without one, since tagged
// adds the last newline.
const std::string kNoIdentityTail =
    "\n\nRefusing to mint one. A pairing code created here would be well-formed and would match "
    "NO running host, and the first connection would report a certificate that is not "
    "pinned.\n\nIf a host is already running, you are in the wrong shell or the wrong account — "
    "run this as the user that started it. Its state lives under THAT user's home directory, not "
    "this one.\n\nTo set up a NEW host here, pass --init.";

// The directory must be spelled as the host prints it, so an empty HOME calls for the relative
// name and not a resolved path.
std::string no_identity(const std::string& state_dir) {
  return tagged("no host identity found in\n    " + state_dir + kNoIdentityTail);
}

// ---- In-process pieces ----

TEST(StartupTest, DerivesTheStateFilesFromHome) {
  const StatePaths paths = StatePaths::under("/home/ann");
  EXPECT_EQ(paths.state_dir, "/home/ann/.orrelwick-host");
  EXPECT_EQ(paths.secret, "/home/ann/.orrelwick-host/secret");
  EXPECT_EQ(paths.cert, "/home/ann/.orrelwick-host/host-cert.der");
  EXPECT_EQ(paths.key, "/home/ann/.orrelwick-host/host-key.der");
  EXPECT_EQ(paths.log_dir, "/home/ann/.orrelwick-host/logs");
  // Joining an empty path adds no separator. Plain string concatenation with a slash would give
  // "/.orrelwick-host", at the root of the file system.
  EXPECT_EQ(StatePaths::under("").state_dir, ".orrelwick-host");
}

TEST(StartupTest, HomeIsHomeElseUserProfileEvenWhenEmpty) {
  struct Case {
    std::optional<std::string> home, profile, expected;
  };
  // An empty string counts as set: HOME="" wins over a USERPROFILE of "/p". Only a missing HOME
  // lets USERPROFILE be used, and with both missing there is no result.
  const Case cases[] = {
      {"/h", "/p", "/h"},
      {"", "/p", ""},
      {std::nullopt, "/p", "/p"},
      {std::nullopt, "", ""},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
      if (name == "HOME") return c.home;
      if (name == "USERPROFILE") return c.profile;
      return std::nullopt;
    };
    // Comparing optionals keeps an empty string apart from no value, which is the distinction
    // these cases turn on.
    EXPECT_EQ(home_directory(env), c.expected);
  }
}

TEST(StartupTest, IdentityPresenceFollowsWhichFilesExist) {
  struct Case {
    bool secret, cert, key;
    IdentityPresence presence;
  };
  // All eight combinations of the three files. When certificate and key differ the result is
  // incomplete, whatever the secret is. When they agree, the secret decides: the same on both
  // sides gives complete or absent, otherwise one_sided.
  constexpr Case cases[] = {
      {true, true, true, IdentityPresence::complete},
      {false, false, false, IdentityPresence::absent},
      {true, false, false, IdentityPresence::one_sided},
      {false, true, true, IdentityPresence::one_sided},
      {true, true, false, IdentityPresence::incomplete},
      {true, false, true, IdentityPresence::incomplete},
      {false, true, false, IdentityPresence::incomplete},
      {false, false, true, IdentityPresence::incomplete},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.secret << c.cert << c.key);
    TempDir home;
    const StatePaths paths = StatePaths::under(home.path());
    // The directory has to exist first, or creating the link below would throw.
    fs::create_directories(paths.state_dir);
    // The files are empty, so the answer can rest only on their existence and not on valid
    // contents.
    if (c.secret) write_file(paths.secret, "", 0600);
    if (c.cert) write_file(paths.cert, "", 0600);
    // A dangling link has no metadata to read: it counts as missing.
    if (c.key)
      write_file(paths.key, "", 0600);
    else
      fs::create_symlink("nowhere", paths.key);
    EXPECT_EQ(identity_presence(paths), c.presence);
  }
}

// The flag changes the outcome for absent and one_sided only, turning missing into minted_by_init.
// A complete identity stays complete with or without it.
TEST(StartupTest, IdentityStateForThePrintPairingOperation) {
  using svc_file::IdentityState;
  EXPECT_EQ(identity_state(IdentityPresence::complete, false), IdentityState::complete);
  EXPECT_EQ(identity_state(IdentityPresence::complete, true), IdentityState::complete);
  EXPECT_EQ(identity_state(IdentityPresence::absent, true), IdentityState::minted_by_init);
  EXPECT_EQ(identity_state(IdentityPresence::one_sided, true), IdentityState::minted_by_init);
  EXPECT_EQ(identity_state(IdentityPresence::absent, false), IdentityState::missing);
  EXPECT_EQ(identity_state(IdentityPresence::one_sided, false), IdentityState::missing);
  // Even with the flag set, a certificate without its key, or the reverse, is not reported as
  // minted.
  EXPECT_EQ(identity_state(IdentityPresence::incomplete, true), IdentityState::incomplete);
}

// ---- The binary ----

// Parsing comes before the audit trail, so a refused command line creates nothing at all:
// not even a logs/ directory for its host_start_failed line, which reaches no sink.
TEST(StartupProcessTest, RefusedCommandLineCreatesNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The last case shows that --help is special only when alone: with 7345 beside it, it is read as
  // a port and refused.
  const Case kCases[] = {
      {{"--bind", "0.0.0.0"},
       tagged("refusing to bind 0.0.0.0 — name the ONE interface to listen on. Binding every "
              "interface exposes this host on every network this machine has joined.")},
      {{"--pari"}, tagged("`--pari` is not a port number")},
      {{"--help", "7345"}, tagged("`--help` is not a port number")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args[0]);
    TempDir home;
    const auto run = run_host({.args = c.args, .env = {{"HOME", home.path()}}});
    EXPECT_EQ(run.code, 2);
    // The whole of standard error is compared, so one extra line from a later start-up step would
    // fail the case.
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(tree(home.path()).empty());
  }
}

// The byte 0xE9 opens a three-byte sequence in UTF-8, but the string ends right after it, so the
// argument is malformed. It must stay last in the literal, because a hex escape swallows any hex
// digits that follow.
TEST(StartupProcessTest, RefusesArgumentsThatAreNotUtf8) {
  TempDir home;
  const auto run =
      run_host({.args = {"--replica-dir", "/srv/caf\xe9"}, .env = {{"HOME", home.path()}}});
  EXPECT_EQ(run.code, 2);
  // Arguments are numbered from 1 without the program name: --replica-dir is 1 and the directory
  // is 2. Only the start of the message is fixed here.
  EXPECT_EQ(run.err.rfind("[orrelwick-host] argument 2 is not valid UTF-8", 0), 0u) << run.err;
  EXPECT_TRUE(tree(home.path()).empty());
}

// --help and --version alone are answered before anything else, and create nothing.
TEST(StartupProcessTest, HelpAndVersionAloneExit0AndCreateNothing) {
  for (const std::string arg : {"--help", "--version"}) {
    SCOPED_TRACE(arg);
    TempDir home;
    const auto run = run_host({.args = {arg}, .env = {{"HOME", home.path()}}});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, "");
    // Some output is required, but its wording is left open.
    EXPECT_NE(run.out, "");
    EXPECT_TRUE(tree(home.path()).empty());
  }
}

// An empty tree also rules out a logs directory, so the refusal has to come before the audit trail
// is opened.
TEST(StartupProcessTest, PrintPairingWithoutIdentityExits8AndCreatesNothing) {
  TempDir home;
  const auto run = run_host({.args = {"--print-pairing"}, .env = {{"HOME", home.path()}}});
  EXPECT_EQ(run.code, 8);
  EXPECT_EQ(run.err, no_identity((home.path() / ".orrelwick-host").string()));
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(tree(home.path()).empty());
}

// run_host strips any inherited HOME, so USERPROFILE is the sole candidate. The --pair spelling
// must give the same refusal as --print-pairing.
TEST(StartupProcessTest, UsesUserProfileWhenHomeIsUnset) {
  TempDir profile;
  const auto run = run_host({.args = {"--pair"}, .env = {{"USERPROFILE", profile.path()}}});
  EXPECT_EQ(run.code, 8);
  EXPECT_EQ(run.err, no_identity((profile.path() / ".orrelwick-host").string()));
}

// Both runs share one working directory, and their order matters: the first needs it without an
// identity, while the second leaves one behind.
TEST(StartupProcessTest, EmptyHomeMeansARelativeStateDirectory) {
  TempDir cwd;
  const auto pairing =
      run_host({.args = {"--print-pairing"}, .env = {{"HOME", ""}}, .cwd = cwd.path()});
  EXPECT_EQ(pairing.code, 8);
  EXPECT_EQ(pairing.err, no_identity(".orrelwick-host"));

  const auto minted =
      run_host({.args = {"--print-pairing", "--init"}, .env = {{"HOME", ""}}, .cwd = cwd.path()});
  EXPECT_EQ(minted.code, 0) << minted.err;
  EXPECT_TRUE(fs::exists(cwd.path() / ".orrelwick-host/secret"));
}

// Unset differs from empty: here the host must stop instead of falling back to a relative
// directory. Such a fallback would leave files in the working directory, which is why its tree is
// checked.
TEST(StartupProcessTest, NoHomeAtAllExits3) {
  TempDir cwd;
  const auto run = run_host({.args = {}, .cwd = cwd.path()});
  EXPECT_EQ(run.code, 3);
  EXPECT_EQ(run.err,
            tagged("could not locate a home directory for the secret — neither HOME nor "
                   "USERPROFILE names one. The audit trail lives under the directory that was "
                   "not found, so this failure cannot reach it; the exit code is its evidence. "
                   "Under a Windows Scheduled Task it is also captured, because the unit passes "
                   "--console-log an absolute path that does not depend on finding a home."));
  EXPECT_TRUE(tree(cwd.path()).empty());
}

// The pairing refusal, exit 8, serves as proof that start-up went on after the warning. The
// expected text also fixes the order, with the warning first, and the empty tree shows that the
// "missing" directory was not created.
TEST(StartupProcessTest, ConsoleLogIsWarnedAboutAndStartContinues) {
  TempDir home;
  const std::string log = (home.path() / "missing" / "console.log").string();
  const auto run =
      run_host({.args = {"--console-log", log, "--print-pairing"}, .env = {{"HOME", home.path()}}});
  EXPECT_EQ(run.code, 8);
  const std::string warning = tagged(
      "⚠️  --console-log " + log + ": " + (home.path() / "missing").string() +
      " is not a directory — refusing to create it, because this runs before the preflight that "
      "checks this is the right home. This host's own output is NOT being captured; it will go "
      "wherever this process's stdout already went.");
  EXPECT_EQ(run.err, warning + no_identity((home.path() / ".orrelwick-host").string()));
  EXPECT_TRUE(tree(home.path()).empty());
}

TEST(StartupProcessTest, ServingWithAFreshHomeMintsSecretAndIdentity) {
  TempDir home;
  const fs::path state = home.path() / ".orrelwick-host";
  // This message doubles as the signal to end the host, so the files checked below must be on disk
  // by the time it is printed.
  const std::string minted_identity = tagged("minted a new TLS identity at " + state.string());
  const auto run =
      run_host({.args = {"0"}, .env = {{"HOME", home.path()}}, .stop_after = minted_identity});

  const std::string expected_start =
      tagged("audit trail: " + (state / "logs").string() + " (kept 30 days)") +
      tagged("minted a new shared secret at " + (state / "secret").string()) + minted_identity;
  // Only the beginning is compared, because the host may print more before it is ended. substr
  // shortens its count to what is there, so brief output fails the comparison without throwing.
  EXPECT_EQ(run.err.substr(0, expected_start.size()), expected_start) << run.err;

  const std::string secret = read_file(state / "secret");
  // The full match allows exactly 64 lowercase hex digits, enough for 32 bytes, and no trailing
  // newline.
  EXPECT_TRUE(std::regex_match(secret, std::regex("[0-9a-f]{64}"))) << secret;
  EXPECT_EQ(mode_of(state / "secret"), 0600u);
  EXPECT_GT(fs::file_size(state / "host-cert.der"), 0u);
  EXPECT_GT(fs::file_size(state / "host-key.der"), 0u);
  EXPECT_EQ(mode_of(state / "host-key.der"), 0600u);
  // Private whatever the umask: the state directory, its logs and the certificate.
  EXPECT_EQ(mode_of(state), 0700u);
  EXPECT_EQ(mode_of(state / "logs"), 0700u);
  // The certificate itself is readable by others, but the 0700 state directory around it keeps
  // other accounts from reaching it.
  EXPECT_EQ(mode_of(state / "host-cert.der"), 0644u);
}

TEST(StartupProcessTest, OnlyTheCertificatePresentIsAnIncompleteIdentity) {
  TempDir home;
  const fs::path state = home.path() / ".orrelwick-host";
  fs::create_directories(state);
  // Recognisable contents let the test prove later that the refused start neither replaced nor
  // rewrote the certificate.
  write_file(state / "host-cert.der", "certificate bytes", 0644);

  const auto run = run_host({.args = {"0"}, .env = {{"HOME", home.path()}}});
  EXPECT_EQ(run.code, 5);
  const std::string refusal =
      tagged("the TLS identity in " + state.string() +
             " is incomplete — one of the certificate and key is missing. Delete both so a "
             "fresh identity is minted, and re-pair every client.");
  // This has to stop the test: if the output were shorter, the unsigned subtraction below would
  // wrap round and substr would throw.
  ASSERT_GE(run.err.size(), refusal.size());
  // The end of the output is compared, since audit trail and secret messages come before the
  // refusal.
  EXPECT_EQ(run.err.substr(run.err.size() - refusal.size()), refusal) << run.err;
  EXPECT_EQ(read_file(state / "host-cert.der"), "certificate bytes");
  EXPECT_FALSE(fs::exists(state / "host-key.der"));
  // The secret minted before the failure stays.
  EXPECT_TRUE(fs::exists(state / "secret"));
  EXPECT_TRUE(has_start_failed(state / "logs", "identity_unusable", 5));
}

TEST(StartupProcessTest, SecretReadableByGroupExits4) {
  TempDir home;
  const fs::path state = home.path() / ".orrelwick-host";
  fs::create_directories(state);
  // The value has the shape of a minted secret, 64 hex digits, which leaves the mode as the thing
  // to refuse: 0640 gives the group read access.
  write_file(state / "secret", std::string(64, 'a'), 0640);

  const auto run = run_host({.args = {}, .env = {{"HOME", home.path()}}});
  EXPECT_EQ(run.code, 4);
  const std::string refusal = tagged(
      "the shared secret at " + (state / "secret").string() +
      " is mode 640; it must not be readable by group or other. It has been exposed to other "
      "accounts on this machine — delete it so a fresh one is minted, and re-pair any client, "
      "rather than only tightening the mode.");
  ASSERT_GE(run.err.size(), refusal.size());
  EXPECT_EQ(run.err.substr(run.err.size() - refusal.size()), refusal) << run.err;
  // The secret is checked before an identity is minted, so a refusal at that step leaves neither
  // file.
  EXPECT_FALSE(fs::exists(state / "host-cert.der"));
  EXPECT_FALSE(fs::exists(state / "host-key.der"));
  EXPECT_TRUE(has_start_failed(state / "logs", "secret_unusable", 4));
}

// The day is taken in UTC, because a planted link has to carry the very name the host will open,
// even where the local date differs. The name needs 20 characters and a terminator, well within
// the buffer.
std::string today_audit_name() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char name[32];
  std::strftime(name, sizeof name, "audit-%Y-%m-%d.log", &utc);
  return name;
}

// Another account must not be able to redirect, replace or delete what the host keeps in
// its state directory: start-up refuses, names the path and the fix, and writes nothing.
TEST(StartupProcessTest, AStateDirectoryOthersCanChangeIsRefused) {
  // One planted problem: plant alters a sound state directory and returns the path that the
  // refusal must name, with problem as the text right after it.
  struct Case {
    std::string_view name;
    std::function<fs::path(const fs::path& state, const fs::path& home)> plant;  // the path named
    std::string_view problem;
  };
  const Case cases[] = {
      {"group-writable state directory",
       [](const fs::path& state, const fs::path&) {
         // permissions sets these bits exactly, unaffected by the umask, and replaces the 0700 set
         // in the loop below.
         fs::permissions(state, fs::perms(0770));
         return state;
       },
       " is mode 770: writable by other accounts"},
      {"world-writable logs",
       [](const fs::path& state, const fs::path&) {
         fs::create_directories(state / "logs");
         fs::permissions(state / "logs", fs::perms(0777));
         return state / "logs";
       },
       " is mode 777: writable by other accounts"},
      {"audit file linked to the profile",
       [](const fs::path& state, const fs::path& home) {
         fs::create_directories(state / "logs");
         // The directory is made private first, so that the link inside is the only thing left to
         // object to. A loose umask could otherwise get the directory refused instead.
         fs::permissions(state / "logs", fs::perms(0700));
         fs::create_symlink(home / ".profile", state / "logs" / today_audit_name());
         return state / "logs" / today_audit_name();
       },
       " is a symbolic link"},
      {"world-writable clients directory",
       [](const fs::path& state, const fs::path&) {
         fs::create_directories(state / "clients");
         fs::permissions(state / "clients", fs::perms(0777));
         return state / "clients";
       },
       " is mode 777: writable by other accounts"},
      {"client record linked elsewhere",
       [](const fs::path& state, const fs::path& home) {
         fs::create_directories(state / "clients");
         fs::permissions(state / "clients", fs::perms(0700));
         // The name "record" is arbitrary, so the host has to look at the entries of the directory
         // and not just at file names it knows.
         fs::create_symlink(home / ".profile", state / "clients" / "record");
         return state / "clients" / "record";
       },
       " is a symbolic link"},
      {"console log linked elsewhere",
       [](const fs::path& state, const fs::path& home) {
         fs::create_directories(state / "logs");
         fs::permissions(state / "logs", fs::perms(0700));
         fs::create_symlink(home / ".profile", state / "logs" / "console.log");
         return state / "logs" / "console.log";
       },
       " is a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    const fs::path state = home.path() / ".orrelwick-host";
    fs::create_directories(state);
    // A private starting point, set before plant runs so that a case can loosen it again.
    fs::permissions(state, fs::perms(0700));
    // The links point at this file, so a host that followed one and wrote or changed modes would
    // alter it.
    write_file(home.path() / ".profile", "export PATH\n", 0644);
    const fs::path named = c.plant(state, home.path());

    const auto run = run_host({.args = {"0"}, .env = {{"HOME", home.path()}}});
    EXPECT_EQ(run.code, 5) << run.err;
    EXPECT_NE(run.err.find(named.string() + std::string(c.problem)), std::string::npos) << run.err;
    // The advice depends on the problem: a link is to be removed, while a directory that is too
    // open is to be set to mode 700.
    const bool link = c.problem == " is a symbolic link";
    const std::string fix = link ? "rm " + named.string() : "chmod 700 " + named.string();
    EXPECT_NE(run.err.find(fix), std::string::npos) << run.err;
    EXPECT_EQ(read_file(home.path() / ".profile"), "export PATH\n");
    // Contents and mode are checked separately, because a host could leave the text alone and
    // still tighten the mode through the link.
    EXPECT_EQ(mode_of(home.path() / ".profile"), 0644u);
    EXPECT_FALSE(fs::exists(state / "secret"));
  }
}

// Needs root: a state directory another account owns.
TEST(StartupProcessTest, AStateDirectoryOfAnotherAccountIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a directory owned by another account needs root";
  TempDir home;
  const fs::path state = home.path() / ".orrelwick-host";
  fs::create_directories(state);
  fs::permissions(state, fs::perms(0700));
  // Without the change of owner the directory would still belong to the account running the test
  // and there would be nothing to refuse, so a failure ends the test here. The mode is already
  // 0700, which leaves ownership as the sole objection.
  ASSERT_EQ(::chown(state.c_str(), 65534, 65534), 0);
  const auto run = run_host({.args = {"0"}, .env = {{"HOME", home.path()}}});
  EXPECT_EQ(run.code, 5) << run.err;
  EXPECT_NE(run.err.find(state.string() + " belongs to another account (uid 65534)"),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(fs::exists(state / "secret"));
}

// The state directory itself may appear; only the secret, certificate and key must not.
TEST(StartupProcessTest, AutostartModesNeverTouchTheSecretOrIdentity) {
  for (const char* mode : {"--install-autostart", "--uninstall-autostart"}) {
    SCOPED_TRACE(mode);
    TempDir home;
    const fs::path state = home.path() / ".orrelwick-host";
    const auto run = run_host({.args = {mode}, .env = {{"HOME", home.path()}}});
    // The exit code is left open except for -1, which would mean the host had to be ended instead
    // of exiting by itself.
    EXPECT_NE(run.code, -1);
    EXPECT_FALSE(fs::exists(state / "secret"));
    EXPECT_FALSE(fs::exists(state / "host-cert.der"));
    EXPECT_FALSE(fs::exists(state / "host-key.der"));
  }
}

}  // namespace
}  // namespace orrelwick::host
