// End-to-end: several clients paired by code with one running host, each with its own secret;
// revoking one and rotating the host secret while it serves; pairing through the control
// socket without a restart; and the control socket's refusals.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "apps/host-http/src/clients.h"
#include "apps/host-http/tests/support/host_process.h"
#include "apps/host-http/tests/support/scratch.h"
#include "client/src/pairing.h"

namespace orrelwick::host {
namespace {

namespace fs = std::filesystem;
using e2e::HostProcess;

struct CommandRun {
  int rc = -1;
  std::string out;
  std::string err;
};

FILE* start_host_command(const fs::path& home, std::string_view args, const fs::path& err) {
  const std::string command = "HOME='" + home.string() + "' '" ORRELWICK_HOST_BINARY "' " +
                              std::string(args) + " 2>'" + err.string() + "'";
  return ::popen(command.c_str(), "r");
}

CommandRun finish_host_command(FILE* pipe, const fs::path& err, std::string out = {}) {
  CommandRun run;
  char buffer[512];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  const int status = ::pclose(pipe);
  run.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = std::move(out);
  run.err = e2e::read_text_file(err);
  return run;
}

// orrelwick-host with `args` for the same HOME, to its end.
CommandRun run_host(const fs::path& home, std::string_view args) {
  const fs::path err = home / "command.err";
  FILE* pipe = start_host_command(home, args, err);
  if (pipe == nullptr) return {};
  return finish_host_command(pipe, err);
}

int health(const client::HostEndpoint& endpoint, const toolkit::SecretBytes& secret) {
  auto answer = client::HostClient(endpoint, secret).get("/health");
  return answer ? answer->status : -1;
}

// --pair against the running host; the code it prints is used by `pair`, whose credential
// is returned with the command's outcome.
struct LivePairing {
  CommandRun run;
  std::optional<client::PairedHost> paired;
};
LivePairing pair_live(const HostProcess& host, std::optional<std::string> name) {
  LivePairing result;
  const fs::path err = host.home() / "pair.err";
  FILE* pipe = start_host_command(host.home(), "--pair", err);
  if (pipe == nullptr) return result;
  char line[64] = {};
  if (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string code(line);
    if (!code.empty() && code.back() == '\n') code.pop_back();
    auto paired = client::pair_with_host("127.0.0.1", host.port(), code, {}, std::move(name));
    if (paired) result.paired = std::move(*paired);
    result.run = finish_host_command(pipe, err, std::string(line));
  } else {
    result.run = finish_host_command(pipe, err);
  }
  return result;
}

// One request line over the control socket, and the answer line (empty when none came).
std::string ask_control(const HostProcess& host, std::string_view line) {
  const fs::path path = host.state_dir() / "control.sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  std::string answer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    char buffer[512];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) answer.append(buffer, n);
  }
  ::close(fd);
  return answer;
}

TEST(DevicesE2eTest, ClientsPairRevokeAndRotateWhileTheHostServes) {
  auto started = HostProcess::start({"--pair", "--init", "0"});
  ASSERT_TRUE(started) << started.error();
  HostProcess& host = **started;
  const std::string out = host.stdout_text();
  auto desk =
      client::pair_with_host("127.0.0.1", host.port(), out.substr(0, out.find('\n')), {}, "desk");
  ASSERT_TRUE(desk) << desk.error().message;

  // The window of the start is spent; a second client pairs through the running host.
  auto laptop = pair_live(host, "laptop");
  ASSERT_TRUE(laptop.paired) << laptop.run.err;
  EXPECT_EQ(laptop.run.rc, 0) << laptop.run.err;
  EXPECT_EQ(laptop.run.out.size(), 18u) << laptop.run.out;  // the code alone, as at a start
  EXPECT_NE(laptop.run.err.find("pairing is open for 5 minutes at 127.0.0.1:" +
                                std::to_string(host.port())),
            std::string::npos)
      << laptop.run.err;
  EXPECT_NE(laptop.run.err.find("(laptop); it signs with a secret of its own"), std::string::npos)
      << laptop.run.err;

  const auto& desk_secret = desk->credential.secret;
  const auto& laptop_secret = laptop.paired->credential.secret;
  EXPECT_NE(desk_secret, laptop_secret);
  EXPECT_NE(desk_secret, host.secret());
  EXPECT_EQ(health(host.endpoint(), desk_secret), 200);
  EXPECT_EQ(health(host.endpoint(), laptop_secret), 200);

  auto records = load_client_records(host.state_dir());
  ASSERT_TRUE(records) << records.error();
  ASSERT_EQ(records->size(), 2u);
  const std::string desk_id8 =
      client_id8(records->front().name == "desk" ? records->front().id : records->back().id);
  const std::string laptop_id8 =
      client_id8(records->front().name == "desk" ? records->back().id : records->front().id);
  EXPECT_NE(host.wait_for_audit({"host_request_accepted", "client=" + desk_id8}), "");
  EXPECT_NE(host.wait_for_audit({"host_request_accepted", "client=" + laptop_id8}), "");

  const CommandRun listed = run_host(host.home(), "--clients");
  EXPECT_EQ(listed.rc, 0) << listed.err;
  EXPECT_NE(listed.out.find("2 paired clients:"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find(desk_id8), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("laptop"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find("secret"), std::string::npos) << listed.out;

  // Revoked while serving: refused at once, like any unknown signer; the other goes on.
  const CommandRun revoked = run_host(host.home(), "--revoke desk");
  EXPECT_EQ(revoked.rc, 0) << revoked.err;
  EXPECT_NE(revoked.out.find("revoked " + desk_id8 + " (desk)"), std::string::npos);
  EXPECT_EQ(health(host.endpoint(), desk_secret), 401);
  EXPECT_NE(host.wait_for_audit({"host_request_refused", "reason=auth_bad_signature"}), "");
  EXPECT_EQ(health(host.endpoint(), laptop_secret), 200);
  EXPECT_EQ(run_host(host.home(), "--revoke desk").rc, 1);

  // Rotated while serving: the primary credential is refused, the paired client is not.
  EXPECT_EQ(health(host.endpoint(), host.secret()), 200);
  const CommandRun rotated = run_host(host.home(), "--rotate-secret");
  EXPECT_EQ(rotated.rc, 0) << rotated.err;
  EXPECT_NE(rotated.out.find("must pair again"), std::string::npos) << rotated.out;
  EXPECT_EQ(health(host.endpoint(), host.secret()), 401);
  EXPECT_EQ(health(host.endpoint(), laptop_secret), 200);
  EXPECT_EQ(scratch::mode_of(host.state_dir() / "secret"), 0600u);

  // A third client, without a restart, after all of that.
  auto phone = pair_live(host, std::nullopt);
  ASSERT_TRUE(phone.paired) << phone.run.err;
  EXPECT_EQ(phone.run.rc, 0);
  EXPECT_EQ(health(host.endpoint(), phone.paired->credential.secret), 200);
  const CommandRun after = run_host(host.home(), "--clients");
  EXPECT_NE(after.out.find("client 1"), std::string::npos) << after.out << after.err;
  EXPECT_TRUE(host.running());
}

// Until `status` answers, a few seconds at most (the host looks at its files every second).
int health_becomes(int status, const client::HostEndpoint& endpoint,
                   const toolkit::SecretBytes& secret) {
  int got = -1;
  for (int i = 0; i < 50 && (got = health(endpoint, secret)) != status; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return got;
}

TEST(DevicesE2eTest, FilesChangedByHandWhileServingAreTakenUp) {
  auto started = HostProcess::start({"--pair", "--init", "0"});
  ASSERT_TRUE(started) << started.error();
  HostProcess& host = **started;
  const std::string out = host.stdout_text();
  auto desk =
      client::pair_with_host("127.0.0.1", host.port(), out.substr(0, out.find('\n')), {}, "desk");
  ASSERT_TRUE(desk) << desk.error().message;
  // The host writes the client's last-seen time into its record at its next tick; the
  // removal below may race that write, which must not bring the record back.
  ASSERT_EQ(health(host.endpoint(), desk->credential.secret), 200);

  for (const auto& entry : fs::directory_iterator(clients_directory(host.state_dir()))) {
    fs::remove(entry.path());
  }
  EXPECT_EQ(health_becomes(401, host.endpoint(), desk->credential.secret), 401)
      << host.stderr_text();

  ASSERT_EQ(health(host.endpoint(), host.secret()), 200);
  scratch::write_file(host.state_dir() / ".new", std::string(64, 'b'), 0600);
  fs::rename(host.state_dir() / ".new", host.state_dir() / "secret");
  EXPECT_EQ(health_becomes(401, host.endpoint(), host.secret()), 401);
  EXPECT_EQ(health(host.endpoint(), std::vector<std::uint8_t>(32, 0xbb)), 200);
  EXPECT_NE(host.wait_for_audit({"op=\"host_secret_rotated\""}), "");
}

TEST(DevicesE2eTest, TheControlSocketTakesOneShortLineFromThisAccountOnly) {
  auto started = HostProcess::start();
  ASSERT_TRUE(started) << started.error();
  HostProcess& host = **started;
  EXPECT_EQ(scratch::mode_of(host.state_dir() / "control.sock"), 0600u);

  EXPECT_EQ(ask_control(host, "clients\n"), "{\"clients\":[]}\n");
  const std::pair<std::string, std::string_view> kRefused[] = {
      {"list\n", "unknown request"},
      {"clients\nclients\n", "one request line per connection"},
      {std::string(300, 'x'), "at most 255 bytes"},
      {"revoke nobody\n", "no paired client has the id8 or name `nobody`"},
  };
  for (const auto& [line, error] : kRefused) {
    SCOPED_TRACE(line);
    const std::string answer = ask_control(host, line);
    EXPECT_NE(answer.find("{\"error\":"), std::string::npos) << answer;
    EXPECT_NE(answer.find(error), std::string::npos) << answer;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));  // below the rate bound
  }

  // A burst is cut to ten a second. The requests are sent all at once, so the host takes them
  // back to back however slow a loaded machine makes each client's own round trip: sixty of
  // them span a few seconds at most, of which only ten each are answered.
  std::atomic<int> refused = 0;
  {
    std::vector<std::jthread> burst;
    for (int i = 0; i < 60; ++i) {
      burst.emplace_back([&] {
        if (ask_control(host, "clients\n").find("too many requests") != std::string::npos) {
          ++refused;
        }
      });
    }
  }
  EXPECT_GE(refused.load(), 10);

  if (::geteuid() != 0) {
    GTEST_SKIP() << "another account's refusal needs root to switch users; not run";
  }
  const pid_t child = ::fork();
  if (child == 0) {
    // As nobody: the socket's mode keeps it out; were it let in, the peer check would.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(ask_control(host, "clients\n").empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "another account got an answer";
}

TEST(DevicesE2eTest, WithoutAServingHostTheModesActOnTheFiles) {
  scratch::TempDir home("orrelwick-devices");
  const fs::path state_dir = home / ".orrelwick-host";
  EXPECT_EQ(run_host(home.path(), "--rotate-secret").rc, 1);
  EXPECT_EQ(run_host(home.path(), "--clients").rc, 0);

  fs::create_directories(state_dir);
  ClientRegistry registry(state_dir, {});
  auto record = registry.pair("desk", 1'750'000'000);
  ASSERT_TRUE(record);
  scratch::write_file(state_dir / "secret", std::string(64, 'a'), 0600);

  const CommandRun listed = run_host(home.path(), "--clients");
  EXPECT_EQ(listed.rc, 0) << listed.err;
  EXPECT_NE(listed.out.find("1 paired client:"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("2025-06-15 15:06 UTC  never"), std::string::npos) << listed.out;

  const CommandRun revoked = run_host(home.path(), "--revoke " + client_id8(record->id));
  EXPECT_EQ(revoked.rc, 0) << revoked.err;
  EXPECT_FALSE(fs::exists(clients_directory(state_dir) / record->id));

  const CommandRun rotated = run_host(home.path(), "--rotate-secret");
  EXPECT_EQ(rotated.rc, 0) << rotated.err;
  const std::string secret = scratch::read_file(state_dir / "secret");
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_NE(secret, std::string(64, 'a'));
  EXPECT_EQ(scratch::mode_of(state_dir / "secret"), 0600u);
}

}  // namespace
}  // namespace orrelwick::host
