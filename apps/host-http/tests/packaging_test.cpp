// What is installed beside the programs, against what the programs say of themselves: every
// option --help lists is documented in the manual page and every documented option is one
// --help lists; the client's commands likewise; its completion offers exactly the commands
// and each command's options; and cmake --install puts every file in its place.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "apps/host-http/src/autostart_render.h"
#include "apps/host-http/src/command_line.h"
#include "apps/host-http/tests/support/fault_support.h"
#include "apps/host-http/tests/support/scratch.h"

namespace orrelwick::host {
namespace {

namespace fs = std::filesystem;
using fault::run_command;
using Names = std::set<std::string>;

const fs::path kDist = fs::path(ORRELWICK_SOURCE_DIR) / "dist";

// What to do when a program's --help and its documentation part.
constexpr std::string_view kHostPage =
    "an option of orrelwick-host --help must be a term of dist/orrelwick-host.1 (after .TP "
    "under MODES or OPTIONS), and every such term an option --help lists";
constexpr std::string_view kClientPage =
    "every command and option that orrelwick-client --help or COMMAND --help lists must be a "
    "term of dist/orrelwick-client.1 (after .TP under COMMANDS or OPTIONS), and the other way "
    "round";
constexpr std::string_view kClientCompletion =
    "dist/completion/orrelwick-client must offer every command of orrelwick-client --help, and "
    "for each command the options its COMMAND --help shows";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A roff line as plain text: font changes dropped, \- as a hyphen, macro and quotes gone.
std::string roff_plain(std::string line) {
  line = std::regex_replace(line, std::regex(R"(\\f[BIRP])"), "");
  line = std::regex_replace(line, std::regex(R"(\\-)"), "-");
  line = std::regex_replace(line, std::regex(R"(^\.(B|I|BI|BR|IR|RB)\s+)"), "");
  return std::regex_replace(line, std::regex("\""), "");
}

// The options that name a term of the page (the tag line after .TP), and the first word of
// every tag in one section.
struct ManPage {
  Names options;
  std::map<std::string, Names> section_terms;
  std::string version;  // from the .TH line
};

ManPage read_man_page(const fs::path& path) {
  ManPage page;
  const std::vector<std::string> lines = lines_of(scratch::read_file(path));
  EXPECT_FALSE(lines.empty()) << path;
  std::string section;
  const std::regex option(R"((?:^|[\s,\[])(--?[a-z][a-z0-9-]*))");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    if (std::regex_search(lines[i], m, std::regex(R"re(^\.TH .* ".* (\d+\.\d+\.\d+)")re")))
      page.version = m[1];
    if (lines[i].starts_with(".SH ")) section = lines[i].substr(4);
    if (lines[i] != ".TP" || i + 1 >= lines.size()) continue;
    const std::string tag = roff_plain(lines[i + 1]);
    page.section_terms[section].insert(tag.substr(0, tag.find_first_of(" ,")));
    for (std::sregex_iterator it(tag.begin(), tag.end(), option), end; it != end; ++it)
      page.options.insert((*it)[1]);
  }
  return page;
}

// The options a help text lists: those opening an indented line of its tables, and those
// shown in brackets on its usage lines.
Names help_options(const std::string& help) {
  Names options;
  const std::regex listed(R"(^  (--?[a-z][a-z0-9-]*)((?:, -[-a-z0-9]+)*))");
  const std::regex alternative(R"(-[-a-z0-9]+)");
  const std::regex bracketed(R"([\[|] ?(--?[a-z][a-z0-9-]*))");
  for (const std::string& line : lines_of(help)) {
    std::smatch m;
    if (std::regex_search(line, m, listed)) {
      options.insert(m[1]);
      const std::string more = m[2];
      for (std::sregex_iterator it(more.begin(), more.end(), alternative), end; it != end; ++it)
        options.insert(it->str());
    }
    if (line.find("Usage:") != std::string::npos || line.starts_with("       orrelwick-")) {
      for (std::sregex_iterator it(line.begin(), line.end(), bracketed), end; it != end; ++it)
        options.insert((*it)[1]);
    }
  }
  return options;
}

// The command names of the client's --help: the words opening the lines of its list.
Names help_commands(const std::string& help) {
  Names commands;
  bool in_list = false;
  for (const std::string& line : lines_of(help)) {
    if (line == "Commands:") {
      in_list = true;
    } else if (in_list && line.empty()) {
      break;
    } else if (in_list && line.starts_with("  ") && line[2] != ' ') {
      commands.insert(line.substr(2, line.find(' ', 2) - 2));
    }
  }
  return commands;
}

std::string run_ok(const std::vector<std::string>& argv) {
  const auto run = run_command(argv);
  EXPECT_EQ(run.exit_code, 0) << argv.back() << "\n" << run.output;
  return run.output;
}

TEST(ManualPagesTest, HostHelpAndItsPageListTheSameOptions) {
  const std::string help = run_ok({ORRELWICK_HOST_BINARY, "--help"});
  EXPECT_TRUE(help.starts_with("Usage: orrelwick-host ")) << help;
  const ManPage page = read_man_page(kDist / "orrelwick-host.1");
  EXPECT_EQ(help_options(help), page.options) << kHostPage;
  Names recognised = {"--help", "--version"};
  for (std::string_view option : recognised_options()) recognised.emplace(option);
  EXPECT_EQ(help_options(help), recognised)
      << "orrelwick-host --help must list every option the command line accepts";
  EXPECT_THAT(page.options, testing::IsSupersetOf({"--pair", "--bind", "--help", "--version"}));
}

TEST(ManualPagesTest, ClientHelpAndItsPageListTheSameCommandsAndOptions) {
  const std::string help = run_ok({ORRELWICK_CLIENT_BINARY, "--help"});
  const Names commands = help_commands(help);
  ASSERT_THAT(commands, testing::IsSupersetOf({"pair", "put", "get", "ls"}));

  Names options = help_options(help);
  for (const std::string& command : commands)
    options.merge(help_options(run_ok({ORRELWICK_CLIENT_BINARY, command, "--help"})));

  ManPage page = read_man_page(kDist / "orrelwick-client.1");
  EXPECT_EQ(commands, page.section_terms["COMMANDS"]) << kClientPage;
  EXPECT_EQ(options, page.options) << kClientPage;
  EXPECT_THAT(options, testing::IsSupersetOf({"--address", "--version", "-h"}));
}

TEST(ManualPagesTest, VersionIsOneNumberEverywhere) {
  const std::string version = ORRELWICK_VERSION;
  EXPECT_EQ(run_ok({ORRELWICK_HOST_BINARY, "--version"}), "orrelwick-host " + version + "\n");
  EXPECT_EQ(run_ok({ORRELWICK_CLIENT_BINARY, "--version"}), "orrelwick-client " + version + "\n");
  EXPECT_EQ(read_man_page(kDist / "orrelwick-host.1").version, version);
  EXPECT_EQ(read_man_page(kDist / "orrelwick-client.1").version, version);
}

// Runs a completion function on a command line whose last word is being completed, with
// the two helpers of the bash-completion package replaced by stand-ins.
Names complete(const std::string& script, const std::string& function,
               const std::vector<std::string>& words) {
  std::string program =
      "_init_completion() { words=(\"${COMP_WORDS[@]}\"); cword=$COMP_CWORD;"
      " cur=${COMP_WORDS[COMP_CWORD]}; prev=${COMP_WORDS[COMP_CWORD-1]}; };"
      " _filedir() { COMPREPLY=(FILE); }; complete() { :; }; source \"$1\"; COMP_WORDS=(";
  for (const std::string& w : words) program += "'" + w + "' ";
  program += "); COMP_CWORD=" + std::to_string(words.size() - 1) + "; " + function +
             "; printf '%s\\n' \"${COMPREPLY[@]}\"";
  const auto run = run_command({"bash", "-c", program, "bash", (kDist / script).string()});
  EXPECT_EQ(run.exit_code, 0) << run.output;
  Names offered;
  for (const std::string& line : lines_of(run.output))
    if (!line.empty()) offered.insert(line);
  return offered;
}

TEST(ManualPagesTest, ClientCompletionOffersEveryCommandAndItsOptions) {
  const std::string help = run_ok({ORRELWICK_CLIENT_BINARY, "--help"});
  Names expected = help_commands(help);
  expected.insert({"help", "--help", "-h", "--version"});
  EXPECT_EQ(complete("completion/orrelwick-client", "_orrelwick_client", {"orrelwick-client", ""}),
            expected)
      << kClientCompletion;

  for (const std::string& command : help_commands(help)) {
    SCOPED_TRACE(command);
    Names options = help_options(run_ok({ORRELWICK_CLIENT_BINARY, command, "--help"}));
    options.insert({"--help", "--"});
    EXPECT_EQ(complete("completion/orrelwick-client", "_orrelwick_client",
                       {"orrelwick-client", command, "-"}),
              options)
        << kClientCompletion;
  }
  // A local path is completed where one is due, and only there.
  struct PathCase {
    std::vector<std::string> words;
    bool path;
  };
  const PathCase kPaths[] = {
      {{"orrelwick-client", "put", "notes/a", ""}, true},
      {{"orrelwick-client", "put", ""}, false},
      {{"orrelwick-client", "get", "notes/a", "out", ""}, false},
      {{"orrelwick-client", "put", "-r", ""}, true},
      {{"orrelwick-client", "put", "-r", "dir", ""}, false},
      {{"orrelwick-client", "get", "-r", "notes", ""}, true},
      {{"orrelwick-client", "get", "-o", ""}, true},
      {{"orrelwick-client", "get", "-o", "out", "notes/a", ""}, false},
      {{"orrelwick-client", "get", "notes/a", "-o", "out", ""}, false},
  };
  for (const auto& c : kPaths) {
    SCOPED_TRACE(c.words.size());
    EXPECT_EQ(complete("completion/orrelwick-client", "_orrelwick_client", c.words),
              c.path ? Names{"FILE"} : Names{});
  }
}

TEST(ManualPagesTest, HostCompletionOffersTheOptionsOfItsHelp) {
  Names options = help_options(run_ok({ORRELWICK_HOST_BINARY, "--help"}));
  EXPECT_EQ(complete("completion/orrelwick-host", "_orrelwick_host", {"orrelwick-host", "--"}),
            options);
  options.erase("--help");
  options.erase("--version");
  EXPECT_EQ(
      complete("completion/orrelwick-host", "_orrelwick_host", {"orrelwick-host", "--pair", "--"}),
      options);
}

// systemd's own check of a unit file, in a user manager of its own; nothing when this
// machine cannot run one (then the file is not checked).
std::optional<fault::CommandResult> verify_unit(const fs::path& unit, const fs::path& scratch) {
  if (!fault::have_program("systemd-analyze")) return std::nullopt;
  const fs::path runtime = scratch / "runtime";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  auto run = run_command({"env", "XDG_RUNTIME_DIR=" + runtime.string(), "HOME=" + scratch.string(),
                          "systemd-analyze", "--user", "--man=no", "verify", unit.string()});
  if (run.exit_code != 0 && run.output.find("Failed to initialize manager") != std::string::npos)
    return std::nullopt;
  return run;
}

TEST(InstallTest, CmakeInstallPlacesEveryFileAndAUnitSystemdAccepts) {
  scratch::TempDir root("install");
  const fs::path prefix = root / "usr";
  const auto install =
      run_command({"cmake", "--install", ORRELWICK_BINARY_DIR, "--prefix", prefix.string()});
  ASSERT_EQ(install.exit_code, 0) << install.output;
  EXPECT_THAT(scratch::tree(prefix), testing::IsSupersetOf({
                                         "bin/orrelwick-client",
                                         "bin/orrelwick-host",
                                         "lib/systemd/user/orrelwick-host.service",
                                         "share/bash-completion/completions/orrelwick-client",
                                         "share/bash-completion/completions/orrelwick-host",
                                         "share/doc/orrelwick-host/LICENSE",
                                         "share/doc/orrelwick-host/README.md",
                                         "share/man/man1/orrelwick-client.1",
                                         "share/man/man1/orrelwick-host.1",
                                     }));
  EXPECT_EQ(run_ok({(prefix / "bin/orrelwick-host").string(), "--version"}),
            "orrelwick-host " ORRELWICK_VERSION "\n");
  EXPECT_THAT(scratch::read_file(prefix / "share/doc/orrelwick-host/LICENSE"),
              testing::HasSubstr("Apache License\n                           Version 2.0"));

  // The unit names the binary where the configured prefix puts it; checked here against
  // the binary just installed.
  const std::string unit_text =
      scratch::read_file(prefix / "lib/systemd/user/orrelwick-host.service");
  std::smatch exec;
  ASSERT_TRUE(
      std::regex_search(unit_text, exec, std::regex("\nExecStart=(/\\S*)/bin/orrelwick-host\n")))
      << unit_text;
  const fs::path unit = root / "orrelwick-host.service";
  scratch::write_file(unit,
                      std::regex_replace(unit_text, std::regex(exec[1].str() + "/bin/"),
                                         (prefix / "bin/").string()),
                      0644);
  for (std::string_view setting : systemd_confinement())
    EXPECT_THAT(unit_text, testing::HasSubstr("\n" + std::string(setting) + "\n"));
  const auto verify = verify_unit(unit, root.path());
  if (!verify) GTEST_SKIP() << "no systemd user manager here: the unit was not checked";
  EXPECT_EQ(verify->exit_code, 0) << verify->output;
  EXPECT_EQ(verify->output, "");
}

// Under a running user manager, the host started with the unit's confinement still does
// what a first start does: mints its secret and identity and prints a credential.
TEST(InstallTest, HostRunsUnderTheUnitsConfinement) {
  const auto manager = run_command({"systemctl", "--user", "is-system-running"});
  if (manager.output.find("running") == std::string::npos &&
      manager.output.find("degraded") == std::string::npos) {
    GTEST_SKIP() << "no systemd user manager here: the confinement was not tried";
  }
  scratch::TempDir home("confined");
  std::vector<std::string> argv = {"systemd-run", "--user",
                                   "--wait",      "--collect",
                                   "--quiet",     "--setenv=HOME=" + home.path().string()};
  for (std::string_view setting : systemd_confinement())
    argv.push_back("--property=" + std::string(setting));
  argv.insert(argv.end(), {ORRELWICK_HOST_BINARY, "--print-pairing", "--init"});
  const auto run = run_command(argv);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_TRUE(fs::exists(home / ".orrelwick-host/host-key.der"));
  EXPECT_EQ(fs::status(home / ".orrelwick-host/secret").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace orrelwick::host
