/*
 * Checks the autostart feature in three layers, from text rendering up to the real program. The
 * first tests pass fixed values to the quoting, naming, command and unit file functions for
 * systemd, launchd and scheduled tasks and compare the text they return. The fixture then installs
 * and removes units in a temporary home through an AutostartSystem whose executable path, rename,
 * replica opening and printing are replaced, so a test can force failures and read the report. The
 * last tests run the built host as a child process with HOME set to a temporary directory. The
 * install and removal tests expect the systemd layout and platform=linux in the log.
 */
#include "apps/host-http/src/autostart.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "apps/host-http/src/autostart_render.h"
#include "toolkit/src/audit_emit.h"
#include "toolkit/src/log_event.h"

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
using toolkit::OsError;

// The settings of a unit file, "Key=value" per line, with section headers; no comments or
// blank lines.
std::vector<std::string> settings_of(std::string_view text) {
  std::vector<std::string> out;
  // The braces matter: with round brackets this line would declare a function named in instead of
  // a stream.
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    // Only a # at the very start of a line marks a comment, so a setting whose value holds a #
    // further on is kept whole. Section headers stay in the list because the tests also compare
    // their positions.
    if (line.empty() || line.front() == '#') continue;
    out.push_back(line);
  }
  return out;
}

// Runs an outside tool with variables set ("NAME=VALUE"), its standard output and error
// together.
test_support::ProgramRun run_tool(const std::vector<std::string>& argv,
                                  const std::vector<std::string>& env = {}) {
  test_support::ProgramOptions options;
  options.env = env;
  // Merging the streams puts warnings from standard error into the run's out text, and the
  // validator tests require that text to be empty.
  options.merge_output = true;
  return test_support::run_program(argv, options);
}
using test_support::have_program;

// ---- Quoting rules ----

struct QuoteCase {
  // Serves as the input and as the trace label, so a failing case names itself.
  std::string_view text;
  // The exact result, with the surrounding quotes where the case needs them.
  std::string_view quoted;
};

// A word is left bare unless something in it needs quotes. The empty word becomes a pair of
// quotes, since it would otherwise vanish from the command line. Whitespace counts beyond ASCII:
// the no-break, ideographic and thin spaces force quotes, while the accented letter in café does
// not. Inside the quotes, backslashes and double quotes gain a backslash, so C:\dir is written as
// "C:\\dir", and an apostrophe stays as it is.
TEST(AutostartQuotingTest, SystemdWord) {
  constexpr QuoteCase kCases[] = {
      {"/usr/bin/orrelwick-host", "/usr/bin/orrelwick-host"},
      {"", "\"\""},
      {"/home/ann smith/bin", "\"/home/ann smith/bin\""},
      {"/srv/it's", "\"/srv/it's\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir", "\"C:\\\\dir\""},
      {"tab\there", "\"tab\there\""},
      {"nb\u00A0sp", "\"nb\u00A0sp\""},
      {"ideo\u3000space", "\"ideo\u3000space\""},
      {"thin\u2009space", "\"thin\u2009space\""},
      // A raw line break would end the setting's line.
      {"two\nlines\r", "\"two\\nlines\\r\""},
      // Specifiers and variables are escaped separately, never by quoting.
      {"/srv/100%$x", "/srv/100%$x"},
      {"café", "café"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(systemd_word(c.text), c.quoted);
  }
  // Each percent sign is doubled on its own, so the pair in the middle becomes four. Text that
  // already looks escaped is not recognised as such, which means that escaping twice would change
  // the value.
  EXPECT_EQ(systemd_escape_specifiers("%h/%%/x"), "%%h/%%%%/x");
  // A dollar sign is doubled whatever follows it: $HOME, ${X} and the final pair are treated
  // alike, and the pair becomes four.
  EXPECT_EQ(systemd_escape_variables("$HOME/${X}$$"), "$$HOME/$${X}$$$$");
}

// Letters and digits of other scripts pass without quotes, but the euro sign, a no-break space and
// a byte that is not valid UTF-8 force them. Inside single quotes the shell has no escape, so an
// apostrophe closes the quotes, adds an escaped apostrophe and opens them again: o'brien ends up
// as o'\''brien within the outer quotes.
TEST(AutostartQuotingTest, ShellWord) {
  constexpr QuoteCase kCases[] = {
      {"", "''"},
      {"/Users/ann/Library/LaunchAgents/com.tessaline.orrelwick.host.plist",
       "/Users/ann/Library/LaunchAgents/com.tessaline.orrelwick.host.plist"},
      {"/Users/zoë/中文/٣", "/Users/zoë/中文/٣"},
      {"/Users/ann smith/a.plist", "'/Users/ann smith/a.plist'"},
      {"/Users/o'brien", "'/Users/o'\\''brien'"},
      {"$(id -u)", "'$(id -u)'"},
      {"a;b", "'a;b'"},
      {"nb\u00A0sp", "'nb\u00A0sp'"},
      {"euro€", "'euro€'"},
      {"bad\xff", "'bad\xff'"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(shell_word(c.text), c.quoted);
  }
}

TEST(AutostartQuotingTest, XmlTextAndPowerShellLiteral) {
  // Both kinds of quote are escaped along with the ampersand and the angle brackets, so the result
  // fits element text as well as an attribute value.
  EXPECT_EQ(xml_text("a&b <c> \"d\" 'e'"), "a&amp;b &lt;c&gt; &quot;d&quot; &apos;e&apos;");
  EXPECT_EQ(xml_text("/plain/path"), "/plain/path");
  constexpr QuoteCase kLiterals[] = {
      {"", "''"},
      {"C:\\Users\\ann\\x.exe", "'C:\\Users\\ann\\x.exe'"},
      {"C:\\Users\\o'brien", "'C:\\Users\\o''brien'"},
      {"$env:USERNAME \"x\"", "'$env:USERNAME \"x\"'"},
      // PowerShell ends a literal at a typographic single quote as well.
      {"C:\\Users\\Ann\u2019s PC", "'C:\\Users\\Ann\u2019\u2019s PC'"},
      {"\u2018\u201A\u201B", "'\u2018\u2018\u201A\u201A\u201B\u201B'"},
      {"\u201C", "'\u201C'"},
  };
  // A single quote is escaped by doubling, and a typographic one is doubled as itself, so U+2019
  // becomes two U+2019 and not two plain apostrophes. The double quotation mark U+201C does not
  // end such a literal and stays single. $env:USERNAME is left alone because a single-quoted
  // literal expands nothing.
  for (const auto& c : kLiterals) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(powershell_literal(c.text), c.quoted);
  }
}

TEST(AutostartQuotingTest, FileUri) {
  EXPECT_EQ(file_uri("/home/ann/.orrelwick-host"), "file:///home/ann/.orrelwick-host");
  EXPECT_EQ(file_uri("/home/ann smith/.orrelwick-host"),
            "file:///home/ann%20smith/.orrelwick-host");
  // The percent sign of the path is itself encoded, giving 50%25, and ë is encoded byte by byte
  // from its UTF-8 form as %C3%AB. Slashes, the dollar sign and the round brackets stay readable.
  EXPECT_EQ(file_uri("/h/50%/o'b\"\\/zoë/a$b(1)"), "file:///h/50%25/o%27b%22%5C/zo%C3%AB/a$b(1)");
  // Control characters are encoded too, so a line break in a path cannot split the line that holds
  // the URI.
  EXPECT_EQ(file_uri("/t\tn\n"), "file:///t%09n%0A");
}

// ---- Names, paths and commands ----

TEST(AutostartNamesTest, JobNamesAndPathsPerTarget) {
  // Paths are joined by the file system library of the machine running the test, which is why the
  // scheduled task rows also expect forward slashes.
  const fs::path home = "/home/ann";
  const fs::path state = home / ".orrelwick-host";
  struct Case {
    AutostartTarget target;
    // No value means the default instance, whose names carry no suffix. A named one is appended
    // with a hyphen for systemd and scheduled tasks, but with a dot for launchd, whose labels are
    // dotted names.
    std::optional<std::string> instance;
    std::string_view job;
    std::string_view unit_file;
    // Equal in both rows of a target: installed_binary_path() takes no instance, so the instances
    // of one account share a single binary. Removal therefore has to leave that binary in place.
    std::string_view binary;
  };
  const Case kCases[] = {
      {AutostartTarget::systemd, std::nullopt, "orrelwick-host.service",
       "/home/ann/.config/systemd/user/orrelwick-host.service",
       "/home/ann/.local/lib/orrelwick/bin/orrelwick-host"},
      {AutostartTarget::systemd, "night", "orrelwick-host-night.service",
       "/home/ann/.config/systemd/user/orrelwick-host-night.service",
       "/home/ann/.local/lib/orrelwick/bin/orrelwick-host"},
      {AutostartTarget::launchd, std::nullopt, "com.tessaline.orrelwick.host",
       "/home/ann/Library/LaunchAgents/com.tessaline.orrelwick.host.plist",
       "/home/ann/Library/Application Support/Orrelwick/bin/orrelwick-host"},
      {AutostartTarget::launchd, "night", "com.tessaline.orrelwick.host.night",
       "/home/ann/Library/LaunchAgents/com.tessaline.orrelwick.host.night.plist",
       "/home/ann/Library/Application Support/Orrelwick/bin/orrelwick-host"},
      {AutostartTarget::scheduled_task, std::nullopt, "OrrelwickHost",
       "/home/ann/.orrelwick-host/install-autostart.ps1",
       "/home/ann/AppData/Local/Programs/Orrelwick/bin/orrelwick-host.exe"},
      {AutostartTarget::scheduled_task, "night", "OrrelwickHost-night",
       "/home/ann/.orrelwick-host/install-autostart-night.ps1",
       "/home/ann/AppData/Local/Programs/Orrelwick/bin/orrelwick-host.exe"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.job);
    EXPECT_EQ(job_name(c.target, c.instance), c.job);
    EXPECT_EQ(unit_file_path(c.target, home, c.instance).string(), c.unit_file);
    EXPECT_EQ(installed_binary_path(c.target, home).string(), c.binary);
  }
  // Unlike the unit and binary paths, the log path is built from the state directory and not from
  // the home.
  EXPECT_EQ(console_log_path(state, std::nullopt).string(),
            "/home/ann/.orrelwick-host/logs/console.log");
  EXPECT_EQ(console_log_path(state, "night").string(),
            "/home/ann/.orrelwick-host/logs/console-night.log");
}

// The port is positional and stays last, behind whatever options are set. A unit with nothing set
// gives just the default port, 7345.
TEST(AutostartNamesTest, JobArgumentsInOrder) {
  AutostartUnit unit;
  EXPECT_EQ(job_arguments(unit), std::vector<std::string>{"7345"});
  unit.bind = IpAddress::parse("fe80::1");
  unit.replica_dir = "/srv/r";
  unit.port = 8080;
  // The instance must not show up in the expected list below; it goes into job, unit and log
  // names, not into the arguments.
  unit.instance = "night";
  EXPECT_EQ(job_arguments(unit),
            (std::vector<std::string>{"--bind", "fe80::1", "--replica-dir", "/srv/r", "8080"}));
  // The flag takes the place between the replica directory and the port, leaving the port at the
  // end.
  unit.append_only = true;
  EXPECT_EQ(job_arguments(unit), (std::vector<std::string>{"--bind", "fe80::1", "--replica-dir",
                                                           "/srv/r", "--append-only", "8080"}));
}

TEST(AutostartCommandsTest, ActivateAndUndoPerTarget) {
  struct Case {
    AutostartTarget target;
    // The systemd commands name the job and not this path, so its second case can pass a bare /x.
    // For launchd the path appears in both commands, and for a scheduled task only in the
    // activation, because the undo goes by task name.
    std::string_view unit_file;
    std::optional<std::string> instance;
    // For launchd the path is quoted for the shell when it needs it, but $(id -u) must stay
    // outside any quotes of that kind so that the user's shell replaces it with the user id.
    std::string_view activate;
    // For systemd the order is the reverse of activation: the job is disabled first, while its
    // unit is still known, and the manager reloads afterwards.
    std::string_view undo;
  };
  const Case kCases[] = {
      {AutostartTarget::systemd, "/home/ann/.config/systemd/user/orrelwick-host.service",
       std::nullopt,
       "systemctl --user daemon-reload && systemctl --user enable --now orrelwick-host.service",
       "systemctl --user disable --now orrelwick-host.service && systemctl --user daemon-reload"},
      {AutostartTarget::systemd, "/x", "night",
       "systemctl --user daemon-reload && systemctl --user enable --now "
       "orrelwick-host-night.service",
       "systemctl --user disable --now orrelwick-host-night.service && systemctl --user "
       "daemon-reload"},
      {AutostartTarget::launchd,
       "/Users/ann/Library/LaunchAgents/com.tessaline.orrelwick.host.plist", std::nullopt,
       "launchctl bootstrap gui/$(id -u) "
       "/Users/ann/Library/LaunchAgents/com.tessaline.orrelwick.host.plist",
       "launchctl bootout gui/$(id -u) "
       "/Users/ann/Library/LaunchAgents/com.tessaline.orrelwick.host.plist"},
      {AutostartTarget::launchd, "/Users/o'brien smith/a.plist", "night",
       "launchctl bootstrap gui/$(id -u) '/Users/o'\\''brien smith/a.plist'",
       "launchctl bootout gui/$(id -u) '/Users/o'\\''brien smith/a.plist'"},
      {AutostartTarget::scheduled_task,
       "C:\\Users\\Ann Smith\\.orrelwick-host\\install-autostart.ps1", std::nullopt,
       "powershell -ExecutionPolicy Bypass -File \"C:\\Users\\Ann "
       "Smith\\.orrelwick-host\\install-autostart.ps1\"",
       "powershell -Command \"Unregister-ScheduledTask -TaskName 'OrrelwickHost' "
       "-Confirm:$false\""},
      {AutostartTarget::scheduled_task, "C:\\s.ps1", "night",
       "powershell -ExecutionPolicy Bypass -File \"C:\\s.ps1\"",
       "powershell -Command \"Unregister-ScheduledTask -TaskName 'OrrelwickHost-night' "
       "-Confirm:$false\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.activate);
    EXPECT_EQ(activate_command(c.target, c.unit_file, c.instance), c.activate);
    EXPECT_EQ(undo_command(c.target, c.unit_file, c.instance), c.undo);
  }
}

TEST(AutostartCommandsTest, DiagnosticsHints) {
  AutostartUnit unit;
  unit.state_dir = "/home/ann smith/.orrelwick-host";
  // With a named instance, the checks below also prove that the name reaches the job name and the
  // console log name in the hints.
  unit.instance = "night";
  // The scheduled task hint looks for a listener on this port, so a value other than the default
  // shows that the port is carried over.
  unit.port = 8080;
  EXPECT_EQ(diagnostics_hint(AutostartTarget::systemd, unit),
            "  everything, including the exit code:\n"
            "    journalctl --user -u orrelwick-host-night.service -b --no-pager\n"
            "  current state and last result:\n"
            "    systemctl --user status orrelwick-host-night.service");

  const std::string launchd = diagnostics_hint(AutostartTarget::launchd, unit);
  // Only the fragments a reader would run or look up are checked here, so the wording around them
  // may change without breaking the test. The short systemd hint above is compared whole.
  for (std::string_view part :
       {"tail -n 200 /home/ann smith/.orrelwick-host/logs/console-night.log\n",
        "log show --last 1h --predicate 'subsystem == \"com.apple.xpc.launchd\" AND eventMessage "
        "CONTAINS \"com.tessaline.orrelwick.host.night\"'",
        "launchctl print gui/$(id -u)/com.tessaline.orrelwick.host.night | grep -E 'state|last "
        "exit'"}) {
    EXPECT_NE(launchd.find(part), std::string::npos) << part << "\n" << launchd;
  }
  const std::string task = diagnostics_hint(AutostartTarget::scheduled_task, unit);
  for (std::string_view part :
       {"Get-Content -Encoding UTF8 -Tail 200 /home/ann "
        "smith/.orrelwick-host/logs/console-night.log\n",
        "Get-ScheduledTaskInfo -TaskName 'OrrelwickHost-night'", "2147942402", "0x80070002",
        "267009", "267014",
        "Get-Process orrelwick-host ; Get-NetTCPConnection -LocalPort 8080 -State Listen",
        "wevtutil sl Microsoft-Windows-TaskScheduler/Operational /e:true",
        "Get-WinEvent -LogName Microsoft-Windows-TaskScheduler/Operational -MaxEvents 50",
        "*OrrelwickHost-night*"}) {
    EXPECT_NE(task.find(part), std::string::npos) << part << "\n" << task;
  }
  // A hint ends without a line break; the caller closes the report, and the install report
  // expected further down ends with exactly one.
  for (const std::string& hint : {launchd, task}) EXPECT_NE(hint.back(), '\n');
}

// ---- Unit files ----

AutostartUnit sample_unit() {
  // The values are chosen to exercise quoting: spaces in the binary and state paths, a space and
  // an apostrophe in the replica directory, an IPv6 bind address and a port other than the
  // default. The instance stays unset, so the default job name applies.
  AutostartUnit unit;
  unit.installed_binary = "/home/ann smith/.local/lib/orrelwick/bin/orrelwick-host";
  unit.state_dir = "/home/ann smith/.orrelwick-host";
  unit.replica_dir = "/srv/ann's backups";
  unit.port = 8080;
  unit.bind = IpAddress::parse("fe80::1");
  return unit;
}

TEST(AutostartUnitFileTest, SystemdSettingsInOrder) {
  const std::string text = render_unit_file(AutostartTarget::systemd, sample_unit());
  // The whole list is compared, so a setting that is added, lost or moved fails the test.
  // Documentation passes through two steps: the space becomes %20 in the URI, and the percent sign
  // is then doubled for systemd, giving %%20. The apostrophe in the replica path needs no escape
  // because the word stands in double quotes.
  EXPECT_EQ(settings_of(text),
            (std::vector<std::string>{
                "[Unit]",
                "Description=Orrelwick backup host (peer replica destination)",
                "Documentation=file:///home/ann%%20smith/.orrelwick-host",
                "StartLimitIntervalSec=300",
                "StartLimitBurst=5",
                "[Service]",
                "Type=simple",
                "ExecStart=\"/home/ann smith/.local/lib/orrelwick/bin/orrelwick-host\" --bind "
                "fe80::1 --replica-dir \"/srv/ann's backups\" 8080",
                "Restart=on-failure",
                "RestartSec=10",
                "SyslogIdentifier=orrelwick-host",
                "NoNewPrivileges=yes",
                "LockPersonality=yes",
                "MemoryDenyWriteExecute=yes",
                "RestrictRealtime=yes",
                "RestrictSUIDSGID=yes",
                "SystemCallArchitectures=native",
                "SystemCallFilter=@system-service",
                "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX",
                "UMask=0077",
                "[Install]",
                "WantedBy=default.target",
            }));
  EXPECT_FALSE(text.starts_with("\xEF\xBB\xBF"));
  // For systemd the encoded bytes equal the text. The scheduled task script is the one that gains
  // a byte order mark.
  EXPECT_EQ(encode_unit_file(AutostartTarget::systemd, text), text);
  // A user manager already runs its jobs as that user, so no User= is expected. With the output
  // settings left out, systemd's defaults apply, and the diagnostics hint reads the output with
  // journalctl.
  for (std::string_view absent : {"User=", "After=", "StandardOutput", "StandardError"}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  }
}

TEST(AutostartUnitFileTest, SystemdEscapesSpecifiersAndVariables) {
  AutostartUnit unit;
  unit.installed_binary = "/home/50%$off/.local/lib/orrelwick/bin/orrelwick-host";
  unit.state_dir = "/home/50%$off/.orrelwick-host";
  // As an argument this becomes /srv/%%h$$HOME: the percent sign is doubled against specifiers and
  // the dollar sign against variables. Without the doubling, systemd would put the home directory
  // in place of both.
  unit.replica_dir = "/srv/%h$HOME";
  const auto settings = settings_of(render_unit_file(AutostartTarget::systemd, unit));
  // systemd never expands variables in the executable path, so its `$` stays single.
  EXPECT_NE(std::find(settings.begin(), settings.end(),
                      "ExecStart=/home/50%%$off/.local/lib/orrelwick/bin/orrelwick-host "
                      "--replica-dir /srv/%%h$$HOME 7345"),
            settings.end());
  // URI encoding runs before specifier escaping. The part 50% first becomes 50%25 and then 50%%25;
  // in the other order the result would be 50%25%25, which systemd would no longer reduce to the
  // intended URI. The dollar sign stays single in this setting.
  EXPECT_NE(std::find(settings.begin(), settings.end(),
                      "Documentation=file:///home/50%%25$off/.orrelwick-host"),
            settings.end());
}

TEST(AutostartUnitFileTest, LaunchdPropertyListIsWellFormed) {
  AutostartUnit unit = sample_unit();
  // Holds the ampersand, the angle brackets and the double quotes that would break the XML if they
  // were written raw. The spaces need no quoting, since each argument has its own string element.
  unit.replica_dir = "/srv/a&b <c> \"d\"";
  unit.instance = "night";
  const std::string text = render_unit_file(AutostartTarget::launchd, unit);
  EXPECT_TRUE(text.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist "))
      << text;
  EXPECT_NE(text.find("<plist version=\"1.0\">"), std::string::npos);
  // The program and its arguments form one unbroken run here, so an argument that is added, split
  // or reordered fails the check.
  EXPECT_NE(
      text.find("    <string>/home/ann smith/.local/lib/orrelwick/bin/orrelwick-host</string>\n"
                "    <string>--bind</string>\n"
                "    <string>fe80::1</string>\n"
                "    <string>--replica-dir</string>\n"
                "    <string>/srv/a&amp;b &lt;c&gt; &quot;d&quot;</string>\n"
                "    <string>8080</string>\n"),
      std::string::npos)
      << text;
  // The keys, in order.
  std::vector<std::string> keys;
  // Starting one past the last match is enough to find the next tag, because two opening tags
  // cannot overlap.
  for (std::size_t at = text.find("<key>"); at != std::string::npos;
       at = text.find("<key>", at + 1)) {
    // The 5 is the length of the opening tag. With a tag at 100 and its closing tag at 110, the
    // name starts at 105 and is 110 - 100 - 5 = 5 characters long, as for Label.
    keys.push_back(text.substr(at + 5, text.find("</key>", at) - at - 5));
  }
  // The scan ignores nesting, so SuccessfulExit appears right after KeepAlive although it is a key
  // inside KeepAlive's dictionary.
  EXPECT_EQ(keys, (std::vector<std::string>{"Label", "ProgramArguments", "RunAtLoad", "KeepAlive",
                                            "SuccessfulExit", "ThrottleInterval", "StandardOutPath",
                                            "StandardErrorPath", "ProcessType"}));
  // Each fragment ties a key to its value, line break and indentation included. A false
  // SuccessfulExit under KeepAlive makes launchd restart the job after a failed exit but not after
  // a clean one, like Restart=on-failure in the systemd unit. Both output paths point to the same
  // console log.
  for (std::string_view part :
       {"<key>Label</key>\n  <string>com.tessaline.orrelwick.host.night</string>",
        "<key>RunAtLoad</key>\n  <true/>", "<key>SuccessfulExit</key>\n    <false/>",
        "<key>ThrottleInterval</key>\n  <integer>30</integer>",
        "<key>StandardOutPath</key>\n  <string>/home/ann smith/.orrelwick-host/logs/"
        "console-night.log</string>",
        "<key>StandardErrorPath</key>\n  <string>/home/ann smith/.orrelwick-host/logs/"
        "console-night.log</string>",
        "<key>ProcessType</key>\n  <string>Background</string>"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(text.find("UserName"), std::string::npos);

  // The skip comes after the text checks, so those count even on a machine without xmllint.
  if (!have_program("xmllint")) GTEST_SKIP() << "xmllint is not installed (libxml2-utils)";
  TempDir dir;
  const fs::path plist = dir.path() / "agent.plist";
  write_file(plist, text, 0644);
  // With --noout the tool does not echo the document, so anything it prints is a complaint about
  // the file.
  const auto lint = run_tool({"xmllint", "--noout", plist.string()});
  EXPECT_EQ(lint.code, 0) << lint.out;
  EXPECT_EQ(lint.out, "");
}

TEST(AutostartUnitFileTest, TaskScriptStatementsInOrder) {
  AutostartUnit unit;
  // The apostrophe in the user name has to be doubled wherever the script puts this path into a
  // single-quoted literal.
  unit.installed_binary =
      "C:\\Users\\O'Brien\\AppData\\Local\\Programs\\Orrelwick\\bin\\orrelwick-host.exe";
  unit.state_dir = "C:\\Users\\O'Brien\\.orrelwick-host";
  unit.replica_dir = "D:\\Backups & Co";
  unit.port = 8080;
  unit.instance = "night";
  const std::string text = render_unit_file(AutostartTarget::scheduled_task, unit);
  const std::string bytes = encode_unit_file(AutostartTarget::scheduled_task, text);
  // Windows PowerShell reads a script without this mark in the system code page, which would
  // garble paths outside ASCII. The check is fatal because the next line cuts off the three bytes
  // and would throw on a shorter string.
  ASSERT_TRUE(bytes.starts_with("\xEF\xBB\xBF"));
  EXPECT_EQ(bytes.substr(3), text);

  // The separators are mixed because the state directory is given with backslashes while the log
  // path is joined on the machine running the test. The doubled apostrophe is how the path looks
  // inside a PowerShell literal.
  const std::string console = "C:\\Users\\O''Brien\\.orrelwick-host/logs/console-night.log";
  // The fragments are listed in the order in which they must appear in the script. In the
  // -Argument value two kinds of quoting nest: double quotes keep a path with spaces together for
  // the host, and the single-quoted literal around the whole line doubles any apostrophe in it.
  const std::vector<std::string> statements = {
      "$ErrorActionPreference = 'Stop'\n",
      "$exe = "
      "'C:\\Users\\O''Brien\\AppData\\Local\\Programs\\Orrelwick\\bin\\orrelwick-host.exe'\n",
      "$console = '" + console + "'\n",
      "if (-not (Test-Path -LiteralPath $exe)) {\n"
      "    throw \"orrelwick-host is not at $exe - re-run --install-autostart.\"\n}\n",
      "New-Item -ItemType Directory -Force",
      "$action = New-ScheduledTaskAction -Execute $exe -Argument '--replica-dir \"D:\\Backups & "
      "Co\" 8080 --console-log \"" +
          console + "\"'\n",
      "New-ScheduledTaskTrigger -AtLogOn -User $env:USERNAME\n",
      "New-ScheduledTaskPrincipal -UserId $env:USERNAME -LogonType Interactive -RunLevel "
      "Limited\n",
      "New-ScheduledTaskSettingsSet -MultipleInstances IgnoreNew -ExecutionTimeLimit "
      "([TimeSpan]::Zero) -RestartInterval (New-TimeSpan -Minutes 1) -RestartCount 3 "
      "-AllowStartIfOnBatteries -DontStopIfGoingOnBatteries\n",
      "Register-ScheduledTask -TaskName 'OrrelwickHost-night' ",
      "-Description 'Orrelwick backup host (peer replica destination). Login-only.' -Force",
      "Write-Host \"Registered scheduled task 'OrrelwickHost-night' for $env:USERNAME.\"\n",
      "Stop-ScheduledTask -TaskName 'OrrelwickHost-night'",
      "Get-Process orrelwick-host",
      "Get-ScheduledTaskInfo -TaskName 'OrrelwickHost-night'",
      "2147942402",
      "wevtutil sl Microsoft-Windows-TaskScheduler/Operational /e:true",
  };
  std::size_t at = 0;
  for (const std::string& statement : statements) {
    const std::size_t found = text.find(statement, at);
    // The check is fatal because adding a length to npos would wrap round to a small index, and
    // the following searches would start again near the top of the script.
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << statement << "\n" << text;
    // Moving past the match makes the order count, and it keeps a repeated text, such as the task
    // name, from being matched twice at the same place.
    at = found + statement.size();
  }
}

TEST(AutostartUnitFileTest, TaskArgumentLineQuotesSpacesAmpersandsAndCarets) {
  AutostartUnit unit;
  unit.installed_binary = "C:\\bin\\orrelwick-host.exe";
  unit.state_dir = "C:\\Users\\ann\\.orrelwick-host";
  unit.bind = IpAddress::parse("10.1.2.3");
  // There is no space in this path, so the quotes expected below come from the caret alone. The
  // address and the port stay bare.
  unit.replica_dir = "D:\\up^down";
  const std::string text = render_unit_file(AutostartTarget::scheduled_task, unit);
  EXPECT_NE(text.find("-Argument '--bind 10.1.2.3 --replica-dir \"D:\\up^down\" 7345 --console-log "
                      "\"C:\\Users\\ann\\.orrelwick-host/logs/console.log\"'"),
            std::string::npos)
      << text;
}

// ---- Install and remove, in a temporary home ----

// A home directory with a space, a `%` and a `$` in its name, an identity, and a small
// executable standing in for the running host.
class AutostartInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These characters mean something to systemd, so each install in this fixture also tests the
    // escaping of the home's name.
    home_ = root_.path() / "ann smith 50%$x";
    // The install and removal functions receive only this directory and work out the home from it,
    // so it has to lie directly under home_.
    state_ = home_ / ".orrelwick-host";
    fs::create_directories(state_);
    fs::create_directories(root_.path() / "build");
    // Lies outside the home, so the installer sees a source that differs from its target and has
    // to copy it.
    exe_ = root_.path() / "build" / "orrelwick-host";
    write_file(exe_, "#!/bin/sh\nexit 0\n", 0755);
    // The function reads exe_ when it is called. A test that replaces it can put it back later, as
    // the test of the file steps does.
    system_.executable_path = [this]() -> Result<fs::path, OsError> { return exe_; };
    system_.rename = [this](const fs::path& from, const fs::path& to) -> Result<void, OsError> {
      // Recorded before the forced failure is considered, so a rename that is made to fail is
      // listed as well. Only file names are kept, because both ends lie in the same directory.
      renames_.push_back(from.filename().string() + ">" + to.filename().string());
      // EIO is the source of the "Input/output error (os error 5)" texts that the failure cases
      // expect.
      if (fail_rename_ && fail_rename_(from, to)) return std::unexpected(OsError::from_code(EIO));
      if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(OsError::last());
      return {};
    };
    // The real open_destination runs here and only its free space query is replaced, so a replica
    // directory is truly created and marked on disk.
    system_.open_replica = [](const fs::path& dir) {
      // No 64 MiB reserve in a test: the file system reports too little space for one.
      return svc_file::open_destination(
          dir, [](const fs::path&) -> Result<std::uint64_t, svc_file::ServiceError> { return 0; });
    };
    system_.print = [this](std::string_view text) { out_ += text; };
  }

  Result<void, AutostartRefusal> install(const HostOptions& options = {},
                                         IdentityPresence presence = IdentityPresence::complete) {
    // Clearing first makes out_ hold the report of the latest operation alone, which lets the
    // tests compare it whole.
    out_.clear();
    return install_autostart_unit(options, state_, presence, system_);
  }
  Result<void, AutostartRefusal> remove(const HostOptions& options = {}) {
    out_.clear();
    return remove_autostart_unit(options, state_, system_);
  }

  // Spelled out by hand and not taken from installed_binary_path(), so the tests would notice if
  // the install location moved.
  fs::path installed() const { return home_ / ".local/lib/orrelwick/bin/orrelwick-host"; }
  fs::path unit_file(std::string_view name = "orrelwick-host.service") const {
    return home_ / ".config/systemd/user" / name;
  }

  std::vector<toolkit::LogEvent> autostart_events() const {
    std::vector<toolkit::LogEvent> out;
    for (const auto& e : capture_.events()) {
      // The operation name is expected as the first field. Testing for an empty list first keeps
      // fields[0] valid for events that have no fields.
      if (e.target == "orrelwick.host_lifecycle" && !e.fields.empty() &&
          e.fields[0].value == toolkit::LogValue(std::string("host_autostart_changed"))) {
        out.push_back(e);
      }
    }
    return out;
  }
  static std::string fields_of(const toolkit::LogEvent& e) {
    // The text compared by the tests is the event's last field; std::get throws if that field
    // holds another type.
    return std::get<toolkit::Preformatted>(e.fields.back().value).text;
  }

  TempDir root_;
  fs::path home_;
  fs::path state_;
  fs::path exe_;
  AutostartSystem system_;
  // Empty by default, in which case each rename goes to the file system. When set, a result of
  // true makes that rename fail without touching any file.
  std::function<bool(const fs::path&, const fs::path&)> fail_rename_;
  // Entries have the form "from>to", in the order of the calls.
  std::vector<std::string> renames_;
  std::string out_;
  // The fixture is built anew for each test, so the event counts expected below cover one test
  // only.
  toolkit::CaptureLogEvents capture_;
};

// An append-only destination stays append-only when the login manager starts it.
TEST_F(AutostartInstallTest, TheUnitCarriesAppendOnly) {
  HostOptions options;
  options.mode = RunMode::install_autostart;
  options.replica_dir = (root_.path() / "replica").string();
  options.append_only = true;
  ASSERT_TRUE(install(options)) << out_;
  // The replica path has no character that needs quotes, so the flag follows it directly, and the
  // line ends after the port.
  EXPECT_NE(read_file(unit_file()).find("/replica --append-only 7345\n"), std::string::npos);
  EXPECT_NE(out_.find("replica-dir armed  append-only\n"), std::string::npos) << out_;
}

TEST_F(AutostartInstallTest, InstallsTheBinaryAndUnitAndReportsTheCommands) {
  // The space makes systemd_word() quote this argument, and the apostrophe then stands unescaped
  // inside the double quotes.
  const fs::path replica = root_.path() / "ann's replica";
  HostOptions options;
  options.mode = RunMode::install_autostart;
  options.replica_dir = replica.string();
  ASSERT_TRUE(install(options)) << out_;

  const std::string bin = installed().string();
  const std::string unit = unit_file().string();
  // The report is compared whole because its order guides the user: what was installed, what the
  // job will run, how to activate it, how to undo that and where to look if it fails.
  EXPECT_EQ(
      out_,
      "[orrelwick-host] installed the host binary at:\n"
      "    " +
          bin +
          "\n"
          "    (copied from " +
          exe_.string() +
          ")\n"
          "\n"
          "[orrelwick-host] ⚠️  this is a COPY. Rebuilding the source changes nothing here — "
          "re-run --install-autostart to install a newer host.\n"
          "\n"
          "[orrelwick-host] wrote the systemd user unit at:\n"
          "    " +
          unit +
          "\n"
          "\n"
          "[orrelwick-host] it starts this host AT LOGIN, as this user, with:\n"
          "    --bind loopback  port 7345  replica-dir armed\n"
          "\n"
          "[orrelwick-host] 🔴 NOTHING IS ARMED YET. Activate it with:\n"
          "    systemctl --user daemon-reload && systemctl --user enable --now "
          "orrelwick-host.service\n"
          "\n"
          "[orrelwick-host] to undo it later:\n"
          "    systemctl --user disable --now orrelwick-host.service && systemctl --user "
          "daemon-reload\n"
          "\n"
          "[orrelwick-host] if it does not start, read it back with:\n"
          "  everything, including the exit code:\n"
          "    journalctl --user -u orrelwick-host.service -b --no-pager\n"
          "  current state and last result:\n"
          "    systemctl --user status orrelwick-host.service\n");

  // The binary: the same bytes and bits, and no staging or backup file beside it.
  EXPECT_EQ(read_file(installed()), read_file(exe_));
  EXPECT_EQ(mode_of(installed()), 0755u);
  // The directory listing must hold the binary alone, so a leftover .new or .old file would show
  // up here.
  EXPECT_EQ(tree(installed().parent_path()), std::vector<std::string>{"orrelwick-host"});
  EXPECT_TRUE(fs::is_directory(state_ / "logs"));
  // The replica directory did not exist before, so the marker file proves that the installer
  // opened it and prepared it as a destination.
  EXPECT_TRUE(fs::exists(replica / ".orrelwick-backup-destination.json"));

  // The unit, setting by setting.
  const std::string text = read_file(unit_file());
  const auto settings = settings_of(text);
  // 13 counts the lines outside the confinement block, section headers included: five under
  // [Unit], the header and five settings under [Service], and two under [Install]. The check is
  // fatal because fixed positions are read next.
  ASSERT_EQ(settings.size(), 13u + systemd_confinement().size()) << text;
  // The temporary root is plain, so every escape below comes from the home's own name.
  const std::string root = root_.path().string();
  ASSERT_EQ(root.find_first_of("%$' \"\\"), std::string::npos) << root;
  // The name "ann smith 50%$x" is first encoded as ann%20smith%2050%25$x, and then its three
  // percent signs are doubled.
  EXPECT_EQ(settings[2],
            "Documentation=file://" + root + "/ann%%20smith%%2050%%25$x/.orrelwick-host");
  // In the executable path only the percent sign is doubled, while the dollar sign stays single.
  // Position 7 is the third line of [Service], after the header and Type.
  EXPECT_EQ(settings[7], "ExecStart=\"" + root +
                             "/ann smith 50%%$x/.local/lib/orrelwick/bin/orrelwick-host\" "
                             "--replica-dir \"" +
                             root + "/ann's replica\" 7345");

  const auto events = autostart_events();
  ASSERT_EQ(events.size(), 1u);
  // The event carries a short hash of the unit path in place of the path, and without a bind
  // option it reports loopback, which is not routable.
  EXPECT_EQ(fields_of(events[0]), "action=installed platform=linux unit8=" + toolkit::hash8(unit) +
                                      " bind=loopback routable=false replica=armed");
}

// systemd's own reading of the unit: the space, `%` and `$` of the home survive quoting, the
// executable is found, and Documentation is one valid URI.
TEST_F(AutostartInstallTest, SystemdAcceptsTheUnit) {
  HostOptions options;
  // Puts an apostrophe, a space, a percent sign and a dollar sign into an argument as well, since
  // arguments are escaped differently from the executable path.
  options.replica_dir = (root_.path() / "it's 100% $HOME").string();
  options.bind = IpAddress::parse("127.0.0.1");
  options.instance = "night";
  ASSERT_TRUE(install(options)) << out_;
  const fs::path unit = unit_file("orrelwick-host-night.service");
  ASSERT_TRUE(fs::exists(unit));

  if (!have_program("systemd-analyze")) {
    GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd): the unit file "
                    "was not checked by systemd";
  }
  // A user manager needs a runtime directory of its own; a fresh one keeps the check from
  // touching any session of the machine.
  const fs::path runtime = root_.path() / "runtime";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  // HOME points to the fixture's home so that the user manager does not look in the real one, and
  // --man=no turns off the check for manual pages, which has nothing to do with this unit.
  const auto verify = run_tool({"systemd-analyze", "--user", "--man=no", "verify", unit.string()},
                               {"XDG_RUNTIME_DIR=" + runtime.string(), "HOME=" + home_.string()});
  // Only these two messages, together with a failing exit code, count as a machine that cannot run
  // the check. Any other failure falls through to the expectations and fails the test.
  if (verify.code != 0 &&
      (verify.out.find("Failed to initialize manager") != std::string::npos ||
       verify.out.find("Failed to lookup RuntimeDirectory") != std::string::npos)) {
    GTEST_SKIP() << "systemd-analyze cannot start a user manager here, so the unit file was not "
                    "checked by systemd:\n"
                 << verify.out;
  }
  EXPECT_EQ(verify.code, 0) << verify.out;
  // systemd only warns about an ignored setting (a broken Documentation URI, an unknown
  // specifier) and still exits 0, so any output at all is a failure.
  EXPECT_EQ(verify.out, "") << read_file(unit);
}

TEST_F(AutostartInstallTest, RefusesWithoutACompleteIdentity) {
  struct Case {
    IdentityPresence presence;
    std::string message;
  };
  // An absent and a one-sided identity share one message, as the host would create a new identity
  // in both cases. An incomplete one gets its own text because it needs repair and not a first
  // start.
  const Case kCases[] = {
      {IdentityPresence::absent,
       "refusing to install autostart: there is no host identity in " + state_.string() +
           ", so the unit would mint a NEW one at the next login and every paired client would "
           "report an impostor. Start this host once as THIS user first (or run --print-pairing "
           "--init), then install autostart."},
      {IdentityPresence::one_sided,
       "refusing to install autostart: there is no host identity in " + state_.string() +
           ", so the unit would mint a NEW one at the next login and every paired client would "
           "report an impostor. Start this host once as THIS user first (or run --print-pairing "
           "--init), then install autostart."},
      {IdentityPresence::incomplete,
       "refusing to install autostart: the TLS identity in " + state_.string() +
           " is incomplete. Fix that first — a unit installed now would fail at every login."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    HostOptions options;
    // Asking for a new identity does not lift the refusal: the result must be the same with this
    // set.
    options.init = true;
    options.replica_dir = "relative";  // the identity is checked first
    const auto result = install(options, c.presence);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(result.error().reason, "autostart_refused");
    // Code 9 also proves the order of the checks, because the relative replica directory would
    // have given code 6.
    EXPECT_EQ(result.error().code, 9);
    EXPECT_EQ(tree(home_), std::vector<std::string>{".orrelwick-host"});
  }
  EXPECT_EQ(out_, "");
  // Events gather over the whole test, so this one check covers the three refusals.
  EXPECT_TRUE(autostart_events().empty());
}

TEST_F(AutostartInstallTest, RefusesARelativeOrUnopenableReplicaBeforeCopying) {
  const fs::path not_a_dir = root_.path() / "plain-file";
  write_file(not_a_dir, "x", 0644);
  // The first three are relative, the empty path included. The last one is absolute but names a
  // plain file, so it passes the path check and fails when it is opened.
  for (const std::string& replica :
       {std::string("backups"), std::string(""), std::string("./srv"), not_a_dir.string()}) {
    SCOPED_TRACE(replica);
    HostOptions options;
    options.replica_dir = replica;
    const auto result = install(options);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().reason, "replica_unopenable");
    EXPECT_EQ(result.error().code, 6);
    if (replica == not_a_dir.string()) {
      // Opening the same file again produces the same error, which gives the expected detail
      // without fixing its wording here.
      const auto opened = system_.open_replica(replica);
      ASSERT_FALSE(opened);
      EXPECT_EQ(result.error().message,
                "refusing to install autostart: the host could not open the replica directory " +
                    replica + ": " + opened.error().display());
    } else {
      EXPECT_EQ(result.error().message,
                "refusing to install autostart: the replica directory " + replica +
                    " is a relative path, and a login unit does not start in this directory — "
                    "give its full path");
    }
    // Only the state directory exists, so the replica check ran before the binary was copied or a
    // unit directory was made.
    EXPECT_EQ(tree(home_), std::vector<std::string>{".orrelwick-host"});
  }
}

TEST_F(AutostartInstallTest, FromTheInstalledCopyNothingIsCopiedAndTheUnitIsRewritten) {
  ASSERT_TRUE(install()) << out_;
  // The old content shows whether the unit is written again even though the binary needs no copy.
  write_file(unit_file(), "[Unit]\nDescription=stale\n", 0644);
  // From here on the running program is the installed copy itself, so source and target are the
  // same file.
  system_.executable_path = [this]() -> Result<fs::path, OsError> { return installed(); };
  renames_.clear();
  HostOptions options;
  options.port = 9000;
  ASSERT_TRUE(install(options)) << out_;
  EXPECT_TRUE(out_.starts_with("[orrelwick-host] the host binary is already installed at " +
                               installed().string() +
                               " — nothing copied.\n\n[orrelwick-host] wrote "
                               "the systemd user unit at:\n"))
      << out_;
  // Not even the existing binary was moved aside. The list was cleared after the first install, so
  // it covers the second one alone.
  EXPECT_TRUE(renames_.empty());
  EXPECT_NE(read_file(unit_file()).find(" 9000\n"), std::string::npos);
  EXPECT_EQ(tree(installed().parent_path()), std::vector<std::string>{"orrelwick-host"});
}

TEST_F(AutostartInstallTest, ReplacesAnInstalledBinaryAndClearsLeftovers) {
  fs::create_directories(installed().parent_path());
  // Mode 0700 differs from the source's 0755, so the mode check below proves that the bits come
  // from the new file and not from the one it replaces.
  write_file(installed(), "old host", 0700);
  // Files left by an interrupted install must neither stop the next one nor outlive it.
  write_file(installed().string() + ".new", "interrupted staging", 0644);
  write_file(installed().string() + ".old", "interrupted backup", 0644);
  ASSERT_TRUE(install()) << out_;
  EXPECT_EQ(read_file(installed()), read_file(exe_));
  EXPECT_EQ(mode_of(installed()), 0755u);
  EXPECT_EQ(tree(installed().parent_path()), std::vector<std::string>{"orrelwick-host"});
  // The old binary is moved aside before the staged one takes its place, which is what makes it
  // possible to put the old one back if the second rename fails. Once that has succeeded, the
  // backup is deleted.
  EXPECT_EQ(renames_, (std::vector<std::string>{"orrelwick-host>orrelwick-host.old",
                                                "orrelwick-host.new>orrelwick-host"}));
}

TEST_F(AutostartInstallTest, FailedMovesRestoreOrReportThePreviousBinary) {
  const std::string bin = installed().string();
  struct Case {
    bool previous;             // a binary is installed before
    std::string failing_from;  // renames from these file names fail ("new", "both", "aside")
    std::string message;
    std::string left;  // the installed file's content afterwards ("" = no file)
  };
  const Case kCases[] = {
      {false, "new",
       "could not move the new binary into place at " + bin +
           ": Input/output error (os error 5). Nothing was installed.",
       ""},
      {true, "aside",
       "could not move the previously installed binary at " + bin +
           " out of the way: Input/output error (os error 5). Nothing was changed.",
       "old host"},
      {true, "new",
       "could not move the new binary into place at " + bin +
           ": Input/output error (os error 5). The previously installed binary was put back, so "
           "autostart is unchanged.",
       "old host"},
      {true, "both",
       "could not move the new binary into place at " + bin +
           ": Input/output error (os error 5). 🔴 AND THE PREVIOUS ONE COULD NOT BE PUT BACK — "
           "there is now no installed binary. Re-run --install-autostart before the next login.",
       ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    // The cases share one fixture, so the binary and the unit directory are cleared to keep one
    // case from affecting the next. The error code form reports problems without throwing.
    std::error_code ignored;
    fs::remove_all(home_ / ".local", ignored);
    fs::remove_all(home_ / ".config", ignored);
    if (c.previous) {
      fs::create_directories(installed().parent_path());
      write_file(installed(), "old host", 0755);
    }
    fail_rename_ = [&c](const fs::path& from, const fs::path&) {
      const std::string name = from.filename().string();
      // The first rename starts from the installed name, so this one fails before anything has
      // moved.
      if (c.failing_from == "aside") return name == "orrelwick-host";
      // Only the staged file's move fails. The rename that puts the .old file back starts from
      // another name and succeeds.
      if (c.failing_from == "new") return name == "orrelwick-host.new";
      // Fails the move into place and then the attempt to restore, which leaves the installed path
      // empty.
      return name == "orrelwick-host.new" || name == "orrelwick-host.old";
    };
    const auto result = install();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(result.error().code, 9);
    // The staged copy is cleaned up after each kind of failure, even when the old binary could not
    // be restored.
    EXPECT_FALSE(fs::exists(bin + ".new"));
    // The binary is put in place before the unit is written, so a failure here must not leave a
    // unit behind.
    EXPECT_FALSE(fs::exists(unit_file()));
    if (c.left.empty()) {
      EXPECT_FALSE(fs::exists(installed()));
    } else {
      EXPECT_EQ(read_file(installed()), c.left);
    }
  }
}

TEST_F(AutostartInstallTest, RefusalsOfTheFileSteps) {
  // The executable cannot be found.
  system_.executable_path = []() -> Result<fs::path, OsError> {
    return std::unexpected(OsError::from_code(ENOENT));
  };
  auto result = install();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "could not determine the path to this executable: No such file or directory (os error "
            "2)");
  system_.executable_path = [this]() -> Result<fs::path, OsError> { return exe_; };

  // The executable cannot be copied.
  const fs::path missing = root_.path() / "gone";
  // The function refers to a local variable and therefore has to be replaced before the test ends,
  // which happens after this case.
  system_.executable_path = [&]() -> Result<fs::path, OsError> { return missing; };
  result = install();
  ASSERT_FALSE(result);
  // The path in the message is the staging name with .new. The copy failed there, before the
  // installed name was touched.
  EXPECT_EQ(result.error().message, "could not stage " + missing.string() + " at " +
                                        installed().string() +
                                        ".new: No such file or directory (os error 2)");
  system_.executable_path = [this]() -> Result<fs::path, OsError> { return exe_; };

  // The unit directory cannot be created: .config is a file. The new binary stays.
  write_file(home_ / ".config", "not a directory", 0644);
  result = install();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "could not create " + unit_file().parent_path().string() +
                                        ": Not a directory (os error 20)");
  // The binary step comes first and is not rolled back when the unit step fails. A later install
  // simply replaces the file.
  EXPECT_EQ(read_file(installed()), read_file(exe_));
  // The file has to go, or the next case would fail at the same place and never reach the writing
  // of the unit.
  fs::remove(home_ / ".config");

  // The unit file cannot be written: a directory stands at its path.
  fs::create_directories(unit_file() / "inside");
  result = install();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "could not write " + unit_file().string() + ": Is a directory (os error 21)");
  // No temporary file may stay next to the directory after the failed write.
  EXPECT_EQ(tree(unit_file().parent_path()),
            (std::vector<std::string>{"orrelwick-host.service", "orrelwick-host.service/inside"}));
  EXPECT_EQ(result.error().reason, "autostart_refused");
  // None of the four failed installs counts as a change, although the binary was put in place in
  // the last two.
  EXPECT_TRUE(autostart_events().empty());
}

TEST_F(AutostartInstallTest, RefusesAHomeSystemdCannotStartABinaryFrom) {
  // One name for each kind of character in the message: an apostrophe, a backslash, a double quote
  // and a control character. The percent and dollar signs of the fixture's own home are accepted
  // because they can be escaped.
  for (std::string_view name : {"o'brien", "back\\slash", "quote\"d", "line\nfeed"}) {
    SCOPED_TRACE(name);
    const fs::path home = root_.path() / name;
    fs::create_directories(home / ".orrelwick-host");
    // Called directly because the install() helper is tied to the fixture's state directory, while
    // each name here needs a home of its own.
    const auto result =
        install_autostart_unit({}, home / ".orrelwick-host", IdentityPresence::complete, system_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message,
              "refusing to install autostart: the installed binary would be " +
                  (home / ".local/lib/orrelwick/bin/orrelwick-host").string() +
                  ", and systemd refuses to start a program whose path holds a double quote, an "
                  "apostrophe, a backslash or a control character. Nothing was installed.");
    EXPECT_EQ(result.error().code, 9);
    // The refusal comes before any copying, so nothing but the state directory is in the home.
    EXPECT_EQ(tree(home), std::vector<std::string>{".orrelwick-host"});
  }
}

TEST_F(AutostartInstallTest, RoutableBindAddsTheWarningAndInterfaceWord) {
  HostOptions options;
  options.bind = IpAddress::parse("10.1.2.3");
  options.port = 8080;
  ASSERT_TRUE(install(options)) << out_;
  // The report shows the word interface in place of the address, and the replica is absent because
  // no directory was given.
  EXPECT_NE(out_.find("    --bind interface  port 8080  replica-dir absent\n"), std::string::npos);
  // The fragment begins with the end of the undo command and ends with the start of the
  // diagnostics text, which fixes the warning's place between the two.
  EXPECT_NE(
      out_.find("daemon-reload\n\n[orrelwick-host] ⚠️  this unit binds a ROUTABLE address, so "
                "the host will be reachable from the network at every login. Only a client "
                "holding the pairing code can complete a connection, but the port will be "
                "open whenever you are.\n\n[orrelwick-host] if it does not start"),
      std::string::npos)
      << out_;
  const auto events = autostart_events();
  ASSERT_EQ(events.size(), 1u);
  // The log event uses the same word, so the bind address does not appear in this part of it.
  EXPECT_NE(fields_of(events[0]).find(" bind=interface routable=true replica=absent"),
            std::string::npos);
}

TEST_F(AutostartInstallTest, NoHomeDirectoryForEitherOperation) {
  // A bare relative name has no parent directory, so no home can be worked out from it. Both
  // operations must refuse with the same message and not fall back to the current directory.
  const auto installed_result =
      install_autostart_unit({}, ".orrelwick-host", IdentityPresence::complete, system_);
  ASSERT_FALSE(installed_result);
  EXPECT_EQ(installed_result.error().message,
            "could not determine the home directory from the state directory");
  const auto removed = remove_autostart_unit({}, ".orrelwick-host", system_);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message,
            "could not determine the home directory from the state directory");
  EXPECT_EQ(removed.error().code, 9);
}

TEST_F(AutostartInstallTest, UninstallWithoutAUnitFile) {
  // Removing a unit that does not exist is a success, so the operation can be repeated. The advice
  // to disarm the job is still printed, since a loaded job can outlast its file.
  ASSERT_TRUE(remove());
  EXPECT_EQ(out_,
            "[orrelwick-host] 🔴 REMOVING THE FILE DOES NOT STOP A JOB THAT IS ALREADY LOADED.\n"
            "[orrelwick-host] disarm it first with:\n"
            "    systemctl --user disable --now orrelwick-host.service && systemctl --user "
            "daemon-reload\n"
            "\n"
            "[orrelwick-host] nothing to remove — there is no systemd user unit at " +
                unit_file().string() + "\n");
  // Nothing changed on disk, so nothing is logged as a change.
  EXPECT_TRUE(autostart_events().empty());
}

TEST_F(AutostartInstallTest, UninstallOneOfTwoInstances) {
  HostOptions night;
  night.instance = "night";
  HostOptions day;
  day.instance = "day";
  // The two instances have unit files of their own but share one installed binary, which the
  // removal below must not take away from the other.
  ASSERT_TRUE(install(night));
  ASSERT_TRUE(install(day));
  ASSERT_TRUE(remove(night));
  // The removal cleared the earlier install reports, so the text starts with the warning.
  EXPECT_EQ(out_,
            "[orrelwick-host] 🔴 REMOVING THE FILE DOES NOT STOP A JOB THAT IS ALREADY LOADED.\n"
            "[orrelwick-host] disarm it first with:\n"
            "    systemctl --user disable --now orrelwick-host-night.service && systemctl --user "
            "daemon-reload\n"
            "\n"
            "[orrelwick-host] the installed host binary at " +
                installed().string() +
                " is LEFT IN PLACE — other instances on this account may still be pointing at "
                "it. Remove it by hand once the last unit is gone.\n"
                "\n"
                "[orrelwick-host] removed " +
                unit_file("orrelwick-host-night.service").string() + "\n");
  EXPECT_EQ(tree(unit_file().parent_path()),
            std::vector<std::string>{"orrelwick-host-day.service"});
  EXPECT_TRUE(fs::exists(installed()));
  const auto events = autostart_events();
  // Two installs and one removal, so the removal is the last entry, at index 2.
  ASSERT_EQ(events.size(), 3u);
  // A removal logs the action, the platform and the hash of the unit path, without the bind and
  // replica fields of an install.
  EXPECT_EQ(fields_of(events[2]),
            "action=removed platform=linux unit8=" +
                toolkit::hash8(unit_file("orrelwick-host-night.service").string()));
}

TEST_F(AutostartInstallTest, UninstallRefusesAUnitPathItCannotRemove) {
  fs::create_directories(unit_file() / "inside");
  const auto result = remove();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "could not remove " + unit_file().string() + ": Is a directory (os error 21)");
  EXPECT_EQ(result.error().reason, "autostart_refused");
  EXPECT_EQ(result.error().code, 9);
  // The advice is printed before the removal is tried, so the user has it even when the removal
  // fails.
  EXPECT_TRUE(out_.starts_with("[orrelwick-host] 🔴 REMOVING THE FILE"));
}

// ---- The real binary ----

// Runs a host binary with HOME set and NO_COLOR=1 (and USERPROFILE removed); the autostart
// modes exit on their own, and a host still running after a minute is ended.
test_support::ProgramRun run_host(const fs::path& binary, const std::vector<std::string>& args,
                                  const fs::path& home) {
  std::vector<std::string> argv{binary.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  test_support::ProgramOptions options;
  options.env = {"USERPROFILE", "HOME=" + home.string(), "NO_COLOR=1"};
  const test_support::ProgramRun run = test_support::run_program(argv, options);
  // Non-fatal checks are used because the fatal ones can only return from a function without a
  // result, and this one returns the run. Callers check the exit code themselves.
  EXPECT_TRUE(run.started) << run.err;
  EXPECT_FALSE(run.timed_out) << "the host did not finish in time";
  return run;
}

// Every line of the audit files under a state directory.
std::vector<std::string> audit_lines(const fs::path& state_dir) {
  std::vector<std::string> lines;
  std::error_code ec;
  // With the error code form, a log directory that does not exist yields no entries instead of
  // throwing, so a search in it simply finds nothing. The order of the files is not defined, so
  // callers search the lines and do not rely on positions.
  for (const auto& entry : fs::directory_iterator(state_dir / "logs", ec)) {
    if (!entry.path().filename().string().starts_with("audit-")) continue;
    std::istringstream in(read_file(entry.path()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  return lines;
}

bool has_audit_line(const fs::path& state_dir, std::string_view tail) {
  for (const std::string& line : audit_lines(state_dir)) {
    // Comparing only the end leaves out whatever stands before the fields in a line, and it also
    // proves that nothing follows them.
    if (line.ends_with(tail)) return true;
  }
  return false;
}

void write_identity(const fs::path& state_dir) {
  fs::create_directories(state_dir);
  // These three files are enough for the host to treat the identity as complete. The installs
  // succeed with this filler text, so they do not need a usable key or certificate.
  for (const char* name : {"secret", "host-cert.der", "host-key.der"}) {
    write_file(state_dir / name, "stands in for the identity", 0600);
  }
}

// The whole round trip with the real binary: install into a home with a space in its name,
// the unit read back setting by setting and by systemd, a re-install from the installed copy,
// then uninstall.
TEST(AutostartProcessTest, InstallReinstallFromTheCopyAndUninstall) {
  TempDir root("autostart-e2e");
  const fs::path home = root.path() / "ann smith";
  const fs::path state = home / ".orrelwick-host";
  write_identity(state);
  const fs::path replica = root.path() / "ann's backups";
  // Resolved to its real path because the host reports the path it finds for itself, and the
  // report is compared with this value.
  const fs::path host = fs::canonical(ORRELWICK_HOST_BINARY);
  const fs::path installed = home / ".local/lib/orrelwick/bin/orrelwick-host";
  const fs::path unit = home / ".config/systemd/user/orrelwick-host.service";
  const std::vector<std::string> args = {"--install-autostart", "--replica-dir", replica.string(),
                                         "8080"};

  const auto first = run_host(host, args, home);
  ASSERT_EQ(first.code, 0) << first.err;
  // Both installs must end with this same text and differ only in what they say about the binary,
  // so it is built once.
  const std::string tail_of_report =
      "[orrelwick-host] wrote the systemd user unit at:\n"
      "    " +
      unit.string() +
      "\n"
      "\n"
      "[orrelwick-host] it starts this host AT LOGIN, as this user, with:\n"
      "    --bind loopback  port 8080  replica-dir armed\n"
      "\n"
      "[orrelwick-host] 🔴 NOTHING IS ARMED YET. Activate it with:\n"
      "    systemctl --user daemon-reload && systemctl --user enable --now orrelwick-host.service\n"
      "\n"
      "[orrelwick-host] to undo it later:\n"
      "    systemctl --user disable --now orrelwick-host.service && systemctl --user "
      "daemon-reload\n"
      "\n"
      "[orrelwick-host] if it does not start, read it back with:\n"
      "  everything, including the exit code:\n"
      "    journalctl --user -u orrelwick-host.service -b --no-pager\n"
      "  current state and last result:\n"
      "    systemctl --user status orrelwick-host.service\n";
  EXPECT_EQ(
      first.out,
      "[orrelwick-host] installed the host binary at:\n"
      "    " +
          installed.string() +
          "\n"
          "    (copied from " +
          host.string() +
          ")\n"
          "\n"
          "[orrelwick-host] ⚠️  this is a COPY. Rebuilding the source changes nothing here — "
          "re-run --install-autostart to install a newer host.\n"
          "\n" +
          tail_of_report);
  // Apart from the audit notice, standard error must stay empty. The report itself goes to
  // standard output.
  EXPECT_EQ(first.err,
            "[orrelwick-host] audit trail: " + (state / "logs").string() + " (kept 30 days)\n");
  // Size and mode stand in for a comparison of the contents, which the fixture's tests make with a
  // small file.
  EXPECT_EQ(fs::file_size(installed), fs::file_size(host));
  EXPECT_EQ(mode_of(installed), mode_of(host));
  EXPECT_TRUE(fs::exists(replica / ".orrelwick-backup-destination.json"));
  EXPECT_TRUE(has_audit_line(state,
                             "op=\"host_autostart_changed\" fields=action=installed "
                             "platform=linux unit8=" +
                                 toolkit::hash8(unit.string()) +
                                 " bind=loopback routable=false replica=armed"));

  // The temporary root is plain, so every escape below comes from the names under it.
  const std::string root_text = root.path().string();
  ASSERT_EQ(root_text.find_first_of("%$' \"\\"), std::string::npos) << root_text;
  // Shows that the real program arrives at the same unit as the renderer: the space in the home is
  // written as %%20 in the URI, and both paths in ExecStart are quoted because of their spaces.
  EXPECT_EQ(settings_of(read_file(unit)),
            (std::vector<std::string>{
                "[Unit]",
                "Description=Orrelwick backup host (peer replica destination)",
                "Documentation=file://" + root_text + "/ann%%20smith/.orrelwick-host",
                "StartLimitIntervalSec=300",
                "StartLimitBurst=5",
                "[Service]",
                "Type=simple",
                "ExecStart=\"" + root_text +
                    "/ann smith/.local/lib/orrelwick/bin/orrelwick-host\" --replica-dir \"" +
                    root_text + "/ann's backups\" 8080",
                "Restart=on-failure",
                "RestartSec=10",
                "SyslogIdentifier=orrelwick-host",
                "NoNewPrivileges=yes",
                "LockPersonality=yes",
                "MemoryDenyWriteExecute=yes",
                "RestrictRealtime=yes",
                "RestrictSUIDSGID=yes",
                "SystemCallArchitectures=native",
                "SystemCallFilter=@system-service",
                "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX",
                "UMask=0077",
                "[Install]",
                "WantedBy=default.target",
            }));

  // The installed copy installing itself copies nothing and rewrites the unit.
  fs::remove(unit);
  const auto again = run_host(installed, args, home);
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "[orrelwick-host] the host binary is already installed at " +
                           installed.string() + " — nothing copied.\n\n" + tail_of_report);
  EXPECT_TRUE(fs::exists(unit));

  // A condition and not a skip, because a skip would end the test here and leave the removal below
  // untested.
  if (have_program("systemd-analyze")) {
    const fs::path runtime = root.path() / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    const auto verify = run_tool({"systemd-analyze", "--user", "--man=no", "verify", unit.string()},
                                 {"XDG_RUNTIME_DIR=" + runtime.string(), "HOME=" + home.string()});
    const bool no_manager =
        verify.code != 0 && verify.out.find("Failed to initialize manager") != std::string::npos;
    if (!no_manager) {
      EXPECT_EQ(verify.code, 0) << verify.out;
      EXPECT_EQ(verify.out, "");
    }
  }

  // The built binary does the removal and not the installed copy. The unit is found through HOME,
  // so it does not matter which of the two runs.
  const auto removed = run_host(host, {"--uninstall-autostart"}, home);
  ASSERT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(removed.out,
            "[orrelwick-host] 🔴 REMOVING THE FILE DOES NOT STOP A JOB THAT IS ALREADY LOADED.\n"
            "[orrelwick-host] disarm it first with:\n"
            "    systemctl --user disable --now orrelwick-host.service && systemctl --user "
            "daemon-reload\n"
            "\n"
            "[orrelwick-host] the installed host binary at " +
                installed.string() +
                " is LEFT IN PLACE — other instances on this account may still be pointing at "
                "it. Remove it by hand once the last unit is gone.\n"
                "\n"
                "[orrelwick-host] removed " +
                unit.string() + "\n");
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_TRUE(fs::exists(installed));
  EXPECT_TRUE(has_audit_line(state,
                             "op=\"host_autostart_changed\" fields=action=removed "
                             "platform=linux unit8=" +
                                 toolkit::hash8(unit.string())));
}

TEST(AutostartProcessTest, RefusalsExitWithTheirCodesAndCreateOnlyTheAuditTrail) {
  const fs::path host = ORRELWICK_HOST_BINARY;
  {
    SCOPED_TRACE("no identity, even with --init");
    TempDir root("autostart-e2e");
    const fs::path home = root.path() / "home";
    fs::create_directories(home);
    const fs::path state = home / ".orrelwick-host";
    // Even with --init the install mode must not create an identity, so the run has to end with
    // the refusal and code 9.
    const auto run = run_host(host, {"--install-autostart", "--init"}, home);
    EXPECT_EQ(run.code, 9);
    EXPECT_EQ(run.out, "");
    // Only the end is compared, since the host also prints its audit notice to standard error.
    EXPECT_TRUE(run.err.ends_with(
        "[orrelwick-host] refusing to install autostart: there is no host identity in " +
        state.string() +
        ", so the unit would mint a NEW one at the next login and every paired client would "
        "report an impostor. Start this host once as THIS user first (or run --print-pairing "
        "--init), then install autostart.\n"))
        << run.err;
    // A refusal leaves its reason and exit code in the audit trail, even though nothing was
    // installed.
    EXPECT_TRUE(has_audit_line(state, "fields=reason=autostart_refused code=9"));
    for (const std::string& entry : tree(home)) {
      // The state directory, its log directory and the audit files are the whole set allowed. An
      // identity file or a copied binary would fail here.
      EXPECT_TRUE(entry == ".orrelwick-host" || entry == ".orrelwick-host/logs" ||
                  entry.starts_with(".orrelwick-host/logs/audit-"))
          << entry;
    }
  }
  {
    SCOPED_TRACE("relative replica directory");
    TempDir root("autostart-e2e");
    const fs::path home = root.path() / "home";
    const fs::path state = home / ".orrelwick-host";
    // With the identity files in place the run gets past the identity check and reaches the
    // replica check, which has its own exit code, 6.
    write_identity(state);
    const auto run = run_host(host, {"--install-autostart", "--replica-dir", "backups"}, home);
    EXPECT_EQ(run.code, 6);
    EXPECT_TRUE(run.err.ends_with(
        "[orrelwick-host] refusing to install autostart: the replica directory backups is a "
        "relative path, and a login unit does not start in this directory — give its full "
        "path\n"))
        << run.err;
    EXPECT_TRUE(has_audit_line(state, "fields=reason=replica_unopenable code=6"));
    // Neither the binary's directory nor the unit's was started, so the refusal came before the
    // first file step.
    EXPECT_FALSE(fs::exists(home / ".local"));
    EXPECT_FALSE(fs::exists(home / ".config"));
  }
}

}  // namespace
}  // namespace orrelwick::host
