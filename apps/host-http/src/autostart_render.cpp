/*
 * Builds the text an autostart job needs for three login managers: systemd, launchd and the
 * Windows Task Scheduler. The target is an argument, so each form can be produced on any platform,
 * and nothing here writes a file or runs a command. job_name supplies the name that the unit and
 * the printed commands share, and job_arguments supplies one unquoted argument list that each
 * renderer quotes by its own format's rules. A caller renders with render_unit_file and passes the
 * result through encode_unit_file before writing it.
 */
#include "apps/host-http/src/autostart_render.h"

#include <locale.h>
#include <wctype.h>

#include <fmt/format.h>

#include "toolkit/src/text.h"

namespace orrelwick::host {

namespace fs = std::filesystem;

namespace {

// Installed jobs are found again by these names. Changing one would make undo_command and
// unit_file_path point at a job that earlier installs did not create.
constexpr std::string_view kSystemdUnit = "orrelwick-host";
constexpr std::string_view kLaunchdLabel = "com.tessaline.orrelwick.host";
constexpr std::string_view kTaskName = "OrrelwickHost";
constexpr std::string_view kBinaryName = "orrelwick-host";
// Goes unescaped into the systemd unit and into a single-quoted PowerShell string, so it must stay
// free of percent signs, apostrophes and line breaks.
constexpr std::string_view kDescription = "Orrelwick backup host (peer replica destination)";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_ascii_alnum(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Unicode letters and numbers beyond ASCII, as the C.UTF-8 locale classifies them. Without
// that locale every non-ASCII character counts as unsafe, which only quotes more often.
bool is_unicode_alnum(char32_t c) {
  // The locale object is created on the first call and kept for the life of the process. It is
  // passed to iswalnum_l explicitly, so the process's own locale is neither read nor changed.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8 == static_cast<locale_t>(0)) return false;
  return ::iswalnum_l(static_cast<wint_t>(c), utf8) != 0;
}

}  // namespace

// For an instance "lab" the names are orrelwick-host-lab.service, the launchd label with ".lab"
// added, and OrrelwickHost-lab. The instance is inserted as it stands, so it must already have
// passed check_instance_name.
std::string job_name(AutostartTarget target, const std::optional<std::string>& instance) {
  switch (target) {
    case AutostartTarget::systemd:
      return instance ? fmt::format("{}-{}.service", kSystemdUnit, *instance)
                      : fmt::format("{}.service", kSystemdUnit);
    case AutostartTarget::launchd:
      return instance ? fmt::format("{}.{}", kLaunchdLabel, *instance) : std::string(kLaunchdLabel);
    case AutostartTarget::scheduled_task:
      return instance ? fmt::format("{}-{}", kTaskName, *instance) : std::string(kTaskName);
  }
  // Reached only for a value that is not one of the enumerators. The other switches over the
  // target end the same way, with an empty result.
  return {};
}

// For systemd and launchd the file is the job definition, so it takes the job's name. The Windows
// file is a script that registers the task, hence its own name: "lab" gives
// install-autostart-lab.ps1.
fs::path unit_file_path(AutostartTarget target, const fs::path& home,
                        const std::optional<std::string>& instance) {
  switch (target) {
    case AutostartTarget::systemd:
      return home / ".config" / "systemd" / "user" / job_name(target, instance);
    case AutostartTarget::launchd:
      return home / "Library" / "LaunchAgents" / (job_name(target, instance) + ".plist");
    case AutostartTarget::scheduled_task:
      return home / ".orrelwick-host" /
             (instance ? fmt::format("install-autostart-{}.ps1", *instance)
                       : std::string("install-autostart.ps1"));
  }
  return {};
}

// Takes no instance: all instances of an account share one binary, which is why removing one unit
// must not remove it.
fs::path install_directory(AutostartTarget target, const fs::path& home) {
  switch (target) {
    case AutostartTarget::systemd:
      return home / ".local" / "lib" / "orrelwick" / "bin";
    case AutostartTarget::launchd:
      return home / "Library" / "Application Support" / "Orrelwick" / "bin";
    case AutostartTarget::scheduled_task:
      return home / "AppData" / "Local" / "Programs" / "Orrelwick" / "bin";
  }
  return {};
}

fs::path installed_binary_path(AutostartTarget target, const fs::path& home) {
  const std::string name(kBinaryName);
  return install_directory(target, home) /
         (target == AutostartTarget::scheduled_task ? name + ".exe" : name);
}

// The job definition and the diagnostics hint both call this, so the file a user is told to read
// is the one the job writes. The instance in the name keeps two instances from sharing a log:
// "lab" writes console-lab.log.
fs::path console_log_path(const fs::path& state_dir, const std::optional<std::string>& instance) {
  return state_dir / "logs" /
         (instance ? fmt::format("console-{}.log", *instance) : std::string("console.log"));
}

std::string_view unit_kind(AutostartTarget target) {
  switch (target) {
    case AutostartTarget::systemd:
      return "systemd user unit";
    case AutostartTarget::launchd:
      return "launch agent";
    case AutostartTarget::scheduled_task:
      return "scheduled task script";
  }
  return {};
}

// Returns one string per argument with no quoting, so a path with spaces is still one element.
// Options that are unset add nothing, and the port always comes last as a bare number. A replica
// at /srv/r, append-only, on port 9000 gives --replica-dir, /srv/r, --append-only, 9000.
std::vector<std::string> job_arguments(const AutostartUnit& unit) {
  std::vector<std::string> args;
  if (unit.bind) {
    args.emplace_back("--bind");
    args.push_back(unit.bind->text());
  }
  if (unit.replica_dir) {
    args.emplace_back("--replica-dir");
    args.push_back(*unit.replica_dir);
  }
  if (unit.append_only) args.emplace_back("--append-only");
  args.push_back(std::to_string(unit.port));
  return args;
}

// ---- Quoting ----

std::string systemd_word(std::string_view text) {
  // Without the quotes an empty argument would vanish from the command line and the next word
  // would take its place.
  if (text.empty()) return "\"\"";
  // Words without whitespace, quotes or backslashes stand as they are, which keeps the usual unit
  // readable. The others are wrapped whole: /srv/my data becomes "/srv/my data".
  const bool plain = !toolkit::contains_unicode_whitespace(text) &&
                     text.find_first_of("\"'\\") == std::string_view::npos;
  if (plain) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    // Inside double quotes only the double quote and the backslash need escaping; an apostrophe is
    // ordinary there. So a\b becomes "a\\b".
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";  // a raw line feed would end the setting's line
    } else if (c == '\r') {
      out += "\\r";  // systemd ends a line at a carriage return too
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// systemd replaces percent sequences such as %h in unit settings and reads %% as one percent sign.
// "50%h" is therefore written "50%%h" and reaches the host as "50%h".
std::string systemd_escape_specifiers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// systemd substitutes environment variables in ExecStart arguments and reads $$ as one dollar
// sign. A directory really named "$HOME" is written "$$HOME" and so keeps its name.
std::string systemd_escape_variables(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '$') out += '$';
  }
  return out;
}

std::string file_uri(std::string_view path) {
  // Unreserved characters, sub-delimiters, ":", "@" and "/" stand as they are in a URI path;
  // the apostrophe is encoded too, since systemd would read it as a quote.
  constexpr std::string_view kKept = "-._~!$&()*+,;=:@/";
  std::string out = "file://";
  for (char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_ascii_alnum(byte) || kKept.find(c) != std::string_view::npos) {
      out += c;
    } else {
      // Encoding goes byte by byte, so a two-byte character such as U+00E9 becomes %C3%A9. A
      // percent sign is not in the kept set and becomes %25, so a decoder gets the original path
      // back.
      out += fmt::format("%{:02X}", byte);
    }
  }
  return out;
}

// Quotes only when needed, so that ordinary paths can be read and copied as they are. The result
// is one word for a POSIX shell.
std::string shell_word(std::string_view text) {
  if (text.empty()) return "''";
  bool plain = false;
  // Text that is not valid UTF-8 leaves plain false and is quoted. Its bytes are then copied
  // unchanged, so the word still names the same file.
  if (const auto code_points = toolkit::decode_utf8(text)) {
    plain = true;
    for (char32_t c : *code_points) {
      const bool safe = is_ascii_alnum(c) || c == '-' || c == '.' || c == '/' || c == '_' ||
                        (c >= 0x80 && is_unicode_alnum(c));
      if (!safe) {
        plain = false;
        break;
      }
    }
  }
  if (plain) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // A single-quoted shell string cannot hold an apostrophe. This closes the string, adds an
      // escaped apostrophe and opens it again: a'b becomes 'a'\''b'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string xml_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The input is read once and the output is never scanned again, so the ampersand of an added
    // entity is not escaped twice: a&b<c becomes a&amp;b&lt;c. Values must therefore pass through
    // here exactly once.
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string powershell_literal(std::string_view text) {
  // PowerShell also ends a single-quoted string at the typographic single quotes U+2018,
  // U+2019, U+201A and U+201B; each is doubled like the apostrophe, or a path holding one
  // would end the literal early and the rest would run as code.
  std::string out = "'";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'') {
      out += "''";
      continue;
    }
    // These quotes are three bytes in UTF-8: E2 80 followed by 98 to 9B. The length test comes
    // before the two look-ahead reads, so a text ending in the middle of a sequence is copied byte
    // by byte.
    if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' && text[i + 2] >= '\x98' &&
        text[i + 2] <= '\x9B') {
      const std::string_view quote = text.substr(i, 3);
      out += quote;
      out += quote;
      // Skips the two continuation bytes; the loop's own increment accounts for the first byte.
      i += 2;
      continue;
    }
    out += c;
  }
  out += '\'';
  return out;
}

// ---- Unit files ----

std::span<const std::string_view> systemd_confinement() {
  // Static storage is needed because the returned span only points at the array. These settings
  // bind the host's code as well: memory that is both writable and executable, sockets other than
  // IPv4, IPv6 and Unix, and system calls outside the named set are denied. With UMask=0077 a file
  // created with mode 0666 ends up as 0600.
  static constexpr std::string_view kSettings[] = {
      "NoNewPrivileges=yes",
      "LockPersonality=yes",
      "MemoryDenyWriteExecute=yes",
      "RestrictRealtime=yes",
      "RestrictSUIDSGID=yes",
      "SystemCallArchitectures=native",
      "SystemCallFilter=@system-service",
      "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX",
      "UMask=0077",
  };
  return kSettings;
}

namespace {

std::string render_systemd(const AutostartUnit& unit) {
  // Every value goes through the specifier escape; the arguments also through the variable
  // escape. The executable path is never variable-expanded by systemd, so a doubled `$` there
  // would name another file.
  std::string exec = systemd_escape_specifiers(systemd_word(unit.installed_binary.string()));
  // Word quoting comes first, because it decides from the raw text. The two later escapes only
  // double characters and add no space or quote, so the quoting stays valid. An argument "50% $x"
  // becomes "50%% $$x" inside its double quotes.
  for (const std::string& arg : job_arguments(unit)) {
    exec += ' ';
    exec += systemd_escape_specifiers(systemd_escape_variables(systemd_word(arg)));
  }
  // The encoded path is full of percent signs that systemd would take for specifiers: a space is
  // %20 in the URI and %%20 in the unit, which systemd reads back as %20.
  const std::string documentation = systemd_escape_specifiers(file_uri(unit.state_dir.string()));

  std::string out;
  out += "# Starts orrelwick-host at this user's login and stops it at logout.\n";
  out += "# Written by orrelwick-host --install-autostart; re-run that to change it.\n";
  out += "[Unit]\n";
  out += fmt::format("Description={}\n", kDescription);
  out += fmt::format("Documentation={}\n", documentation);
  out += "# Five failed starts within 300 seconds leave the unit failed.\n";
  // With RestartSec=10 a host that fails at once is started at about 0, 10, 20, 30 and 40 seconds.
  // The next attempt falls inside the 300 seconds and is refused. A restart delay of more than 75
  // seconds would spread the starts so far that the limit is never reached.
  out += "StartLimitIntervalSec=300\n";
  out += "StartLimitBurst=5\n";
  out += "\n";
  out += "[Service]\n";
  out += "Type=simple\n";
  out += fmt::format("ExecStart={}\n", exec);
  // A failing exit code or a crash brings the host back, while a clean exit leaves it stopped
  // until it is started again.
  out += "Restart=on-failure\n";
  out += "RestartSec=10\n";
  out += "SyslogIdentifier=orrelwick-host\n";
  out += "# Confinement a user manager applies without privileges. Notebooks and replica\n";
  out += "# directories may be anywhere in your files, so the file system stays visible.\n";
  for (std::string_view setting : systemd_confinement()) {
    out += setting;
    out += '\n';
  }
  out += "\n";
  out += "[Install]\n";
  // This is what "systemctl --user enable" acts on: it links the unit into the user's default
  // target. Without an install section the unit could be started by hand but would not start at
  // login.
  out += "WantedBy=default.target\n";
  return out;
}

// Builds a property list in which each value passes through xml_text once, so a path with an
// ampersand cannot break the document. The fixed parts need no escaping.
std::string render_launchd(const AutostartUnit& unit) {
  const std::string console = xml_text(console_log_path(unit.state_dir, unit.instance).string());
  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out +=
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  out += "<plist version=\"1.0\">\n";
  out += "<dict>\n";
  out += "  <key>Label</key>\n";
  out += fmt::format("  <string>{}</string>\n",
                     xml_text(job_name(AutostartTarget::launchd, unit.instance)));
  out += "  <key>ProgramArguments</key>\n";
  out += "  <array>\n";
  out += fmt::format("    <string>{}</string>\n", xml_text(unit.installed_binary.string()));
  // Each argument is its own array element and launchd runs the program without a shell. Spaces
  // and quotes therefore need no treatment beyond the XML escape.
  for (const std::string& arg : job_arguments(unit)) {
    out += fmt::format("    <string>{}</string>\n", xml_text(arg));
  }
  out += "  </array>\n";
  out += "  <key>RunAtLoad</key>\n";
  out += "  <true/>\n";
  out += "  <key>KeepAlive</key>\n";
  out += "  <dict>\n";
  // False here means launchd restarts the job only after an unsuccessful exit, which matches
  // Restart=on-failure in the systemd unit.
  out += "    <key>SuccessfulExit</key>\n";
  out += "    <false/>\n";
  out += "  </dict>\n";
  out += "  <key>ThrottleInterval</key>\n";
  // The least number of seconds between two starts, so a host that fails immediately is not
  // restarted in a tight loop.
  out += "  <integer>30</integer>\n";
  out += "  <key>StandardOutPath</key>\n";
  // Standard output and standard error name the same file, so one log holds both and
  // diagnostics_hint has a single path to show.
  out += fmt::format("  <string>{}</string>\n", console);
  out += "  <key>StandardErrorPath</key>\n";
  out += fmt::format("  <string>{}</string>\n", console);
  out += "  <key>ProcessType</key>\n";
  out += "  <string>Background</string>\n";
  out += "</dict>\n";
  out += "</plist>\n";
  return out;
}

// The argument line Task Scheduler hands to the host: words with a space, ampersand or caret
// in double quotes, then the console log.
std::string task_argument_line(const AutostartUnit& unit) {
  // Task Scheduler takes one string and not a list, so the words are joined here. A replica at
  // D:\my data on port 9000 gives --replica-dir "D:\my data" 9000, followed by the console log
  // option, whose path is quoted even when it has no space.
  std::string line;
  for (const std::string& arg : job_arguments(unit)) {
    if (!line.empty()) line += ' ';
    if (arg.find_first_of(" &^") != std::string::npos) {
      line += fmt::format("\"{}\"", arg);
    } else {
      line += arg;
    }
  }
  line += fmt::format(" --console-log \"{}\"",
                      console_log_path(unit.state_dir, unit.instance).string());
  return line;
}

// Produces a script and not a job definition: the task exists only after the user has run it.
// Paths enter as PowerShell literals, where a dollar sign stays text, while the script's own
// variables stand outside those literals.
std::string render_scheduled_task(const AutostartUnit& unit) {
  const std::string task = job_name(AutostartTarget::scheduled_task, unit.instance);
  std::string out;
  out += "# Registers the login-only scheduled task that starts orrelwick-host for this user.\n";
  out += "# Written by orrelwick-host --install-autostart; run it once, re-run it after changes.\n";
  // Makes cmdlet errors end the script, so a failed registration does not go on to print the
  // success lines below.
  out += "$ErrorActionPreference = 'Stop'\n";
  out += fmt::format("$exe = {}\n", powershell_literal(unit.installed_binary.string()));
  out += fmt::format("$console = {}\n",
                     powershell_literal(console_log_path(unit.state_dir, unit.instance).string()));
  // Checks for the binary before registering, so a missing copy is reported now and not at the
  // next login. -LiteralPath keeps square brackets in a path from acting as wildcards.
  out += "if (-not (Test-Path -LiteralPath $exe)) {\n";
  out += "    throw \"orrelwick-host is not at $exe - re-run --install-autostart.\"\n";
  out += "}\n";
  out += "New-Item -ItemType Directory -Force -Path (Split-Path -Parent $console) | Out-Null\n";
  out += "# The host itself is the action: stopping the task stops the listener.\n";
  // Two layers of quoting apply: task_argument_line has already put double quotes around words for
  // the host's command line, and the literal then wraps the whole line for PowerShell.
  out += fmt::format("$action = New-ScheduledTaskAction -Execute $exe -Argument {}\n",
                     powershell_literal(task_argument_line(unit)));
  out += "$trigger = New-ScheduledTaskTrigger -AtLogOn -User $env:USERNAME\n";
  out +=
      "$principal = New-ScheduledTaskPrincipal -UserId $env:USERNAME -LogonType Interactive "
      "-RunLevel Limited\n";
  // A zero time limit means no limit; otherwise Task Scheduler would end a long-running host. A
  // second start while one is running is ignored, a failed run is retried three times a minute
  // apart, and the battery switches let a laptop run the host unplugged.
  out +=
      "$settings = New-ScheduledTaskSettingsSet -MultipleInstances IgnoreNew -ExecutionTimeLimit "
      "([TimeSpan]::Zero) -RestartInterval (New-TimeSpan -Minutes 1) -RestartCount 3 "
      "-AllowStartIfOnBatteries -DontStopIfGoingOnBatteries\n";
  // -Force replaces a task of the same name, which is what lets the script be run again after
  // changes. The name and the description stand between single quotes without escaping and rely on
  // holding no apostrophe.
  out += fmt::format(
      "Register-ScheduledTask -TaskName '{}' -Action $action -Trigger $trigger -Principal "
      "$principal -Settings $settings -Description '{}. Login-only.' -Force | Out-Null\n",
      task, kDescription);
  out += fmt::format("Write-Host \"Registered scheduled task '{}' for $env:USERNAME.\"\n", task);
  out += fmt::format(
      "Write-Host \"Stop-ScheduledTask -TaskName '{}' stops the task and the host with it; "
      "Get-Process orrelwick-host should then find nothing.\"\n",
      task);
  // The message is a double-quoted PowerShell string, so $exe is replaced by the real path when
  // the script runs.
  out += fmt::format(
      "Write-Host \"Get-ScheduledTaskInfo -TaskName '{}' shows the last run result: 0 ran and "
      "exited cleanly; 2 to 9 the host's own refusal; 2147942402 (0x80070002) the binary is not "
      "at $exe and --install-autostart must be re-run; 267009 currently running; 267014 stopped "
      "by an operator.\"\n",
      task);
  out +=
      "Write-Host \"Rarer task-level failures are recorded only in the Task Scheduler "
      "operational log, which is off until enabled once from an elevated prompt with: wevtutil "
      "sl Microsoft-Windows-TaskScheduler/Operational /e:true\"\n";
  return out;
}

}  // namespace

// The result is plain UTF-8 text without an encoding mark; encode_unit_file turns it into the
// bytes to write.
std::string render_unit_file(AutostartTarget target, const AutostartUnit& unit) {
  switch (target) {
    case AutostartTarget::systemd:
      return render_systemd(unit);
    case AutostartTarget::launchd:
      return render_launchd(unit);
    case AutostartTarget::scheduled_task:
      return render_scheduled_task(unit);
  }
  return {};
}

std::string encode_unit_file(AutostartTarget target, std::string_view text) {
  // Windows PowerShell reads a script without a byte order mark in the system's legacy code page,
  // which would garble a path with non-ASCII letters. The other two formats are written without a
  // mark.
  if (target == AutostartTarget::scheduled_task) {
    return std::string(kByteOrderMark) + std::string(text);
  }
  return std::string(text);
}

// ---- Commands ----

std::string activate_command(AutostartTarget target, const fs::path& unit_file,
                             const std::optional<std::string>& instance) {
  // These are lines for the user to paste; nothing runs them here. For systemd the reload comes
  // first so that the manager sees the new file, && stops if it fails, and --now starts the host
  // at once as well as at later logins.
  switch (target) {
    case AutostartTarget::systemd:
      return fmt::format("systemctl --user daemon-reload && systemctl --user enable --now {}",
                         job_name(target, instance));
    case AutostartTarget::launchd:
      // $(id -u) is left for the user's shell to expand, while the path goes through shell_word so
      // that it stays one word.
      return fmt::format("launchctl bootstrap gui/$(id -u) {}", shell_word(unit_file.string()));
    case AutostartTarget::scheduled_task:
      return fmt::format("powershell -ExecutionPolicy Bypass -File \"{}\"", unit_file.string());
  }
  return {};
}

std::string undo_command(AutostartTarget target, const fs::path& unit_file,
                         const std::optional<std::string>& instance) {
  // Mirrors activate_command and must name the same job. systemd and the Task Scheduler are
  // addressed by job name, launchd by the path of its file.
  switch (target) {
    case AutostartTarget::systemd:
      return fmt::format("systemctl --user disable --now {} && systemctl --user daemon-reload",
                         job_name(target, instance));
    case AutostartTarget::launchd:
      return fmt::format("launchctl bootout gui/$(id -u) {}", shell_word(unit_file.string()));
    case AutostartTarget::scheduled_task:
      return fmt::format(
          "powershell -Command \"Unregister-ScheduledTask -TaskName '{}' -Confirm:$false\"",
          job_name(target, instance));
  }
  return {};
}

// Returns indented lines without a final line feed, which the caller adds. The systemd form points
// to the journal because that unit sets no log file of its own.
std::string diagnostics_hint(AutostartTarget target, const AutostartUnit& unit) {
  const std::string name = job_name(target, unit.instance);
  const std::string console = console_log_path(unit.state_dir, unit.instance).string();
  switch (target) {
    case AutostartTarget::systemd:
      return fmt::format(
          "  everything, including the exit code:\n"
          "    journalctl --user -u {0} -b --no-pager\n"
          "  current state and last result:\n"
          "    systemctl --user status {0}",
          name);
    case AutostartTarget::launchd:
      // The placeholders are numbered because the name appears twice and the console path stands
      // before it. The double quotes around the name are part of the predicate that log show
      // evaluates.
      return fmt::format(
          "  what the host printed, including failures before its audit trail exists:\n"
          "    tail -n 200 {1}\n"
          "  what launchd said about the job:\n"
          "    log show --last 1h --predicate 'subsystem == \"com.apple.xpc.launchd\" AND "
          "eventMessage CONTAINS \"{0}\"'\n"
          "  current state and last exit code:\n"
          "    launchctl print gui/$(id -u)/{0} | grep -E 'state|last exit'",
          name, console);
    case AutostartTarget::scheduled_task:
      // {2} is the configured port, so the listening check looks for this instance's socket. The
      // doubled braces come out as single ones, which the PowerShell filter block needs.
      return fmt::format(
          "  what the host printed, including failures before its audit trail exists:\n"
          "    Get-Content -Encoding UTF8 -Tail 200 {1}\n"
          "  last run result (0 ran and exited cleanly; 2 to 9 the host's own refusal; "
          "2147942402 = 0x80070002 the binary is missing, re-run --install-autostart; 267009 "
          "currently running; 267014 stopped by an operator):\n"
          "    Get-ScheduledTaskInfo -TaskName '{0}'\n"
          "  whether it runs and listens:\n"
          "    Get-Process orrelwick-host ; Get-NetTCPConnection -LocalPort {2} -State Listen\n"
          "  task-level failures (enable that log once, from an elevated prompt):\n"
          "    wevtutil sl Microsoft-Windows-TaskScheduler/Operational /e:true\n"
          "    Get-WinEvent -LogName Microsoft-Windows-TaskScheduler/Operational -MaxEvents 50 | "
          "Where-Object {{ $_.Message -like '*{0}*' }}",
          name, console, unit.port);
  }
  return {};
}

}  // namespace orrelwick::host
