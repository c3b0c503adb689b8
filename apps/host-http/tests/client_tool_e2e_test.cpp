// End-to-end: the real orrelwick-client against the real orrelwick-host, the way a person
// uses them: a host started with --pair --init, the client paired with the code it printed,
// then health and a put/get round trip; the errors and their exit codes; the peak memory of
// a 1 GiB get; the progress bar, drawn only on a terminal; and a tree put and fetched back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/host-http/tests/support/host_process.h"
#include "test-support/src/process.h"
#include "toolkit/src/digest.h"
#include "toolkit/src/hex.h"

extern char** environ;
#include "apps/host-http/tests/support/scratch.h"

namespace orrelwick::host {
namespace {

namespace fs = std::filesystem;
using e2e::HostProcess;
using e2e::read_text_file;
using scratch::TempDir;

struct ClientRun {
  int code = -1;   // the exit code, or -1 when the client did not exit by itself
  int signal = 0;  // the signal that ended it, if one did
  std::string out;
  std::string err;
  // The client's peak resident set (VmHWM), sampled while it runs. (The rusage of a child
  // started with posix_spawn also counts this test process's own memory, which the child
  // shares until it executes the client, so it would hide the client's figure.)
  long peak_rss_kib = 0;
  double seconds = 0;
};

// VmHWM of a running process in KiB, or 0 once it has exited.
long vm_hwm_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

struct ClientIo {
  std::optional<fs::path> in;  // /dev/null without one
  bool discard_out = false;    // standard output to /dev/null
  int out_fd = -1;             // standard output to this descriptor instead of a file
  int err_fd = -1;             // standard error to this descriptor instead of a file
  // Called every few milliseconds while the client runs, with its process id.
  std::function<void(pid_t)> while_running;

  static ClientIo reading(fs::path in) {
    ClientIo io;
    io.in = std::move(in);
    return io;
  }
  static ClientIo discarding(int err_fd = -1) {
    ClientIo io;
    io.discard_out = true;
    io.err_fd = err_fd;
    return io;
  }
};

// One run of orrelwick-client with its configuration (and HOME) in `home`.
ClientRun run_client(const fs::path& home, std::vector<std::string> args, ClientIo io = {}) {
  const fs::path out = home / "client-stdout", err = home / "client-stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, io.in ? io.in->c_str() : "/dev/null", O_RDONLY, 0);
  if (io.out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, io.out_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, io.discard_out ? "/dev/null" : out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  if (io.err_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, io.err_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("HOME=") || entry.starts_with("XDG_CONFIG_HOME=")) continue;
    env_text.emplace_back(entry);
  }
  env_text.push_back("HOME=" + home.string());
  env_text.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string binary = ORRELWICK_CLIENT_BINARY;
  std::vector<char*> argv{binary.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  ClientRun run;
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0) << "posix_spawn failed";
  if (rc != 0) return run;

  int status = 0;
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + std::chrono::seconds(120);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    run.peak_rss_kib = std::max(run.peak_rss_kib, vm_hwm_kib(pid));
    if (io.while_running) io.while_running(pid);
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the client did not finish; ending it";
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (WIFEXITED(status)) run.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  run.out = io.discard_out || io.out_fd >= 0 ? "" : read_text_file(out);
  run.err = io.err_fd >= 0 ? "" : read_text_file(err);
  return run;
}

std::string pairing_code(const HostProcess& host) {
  const std::string out = host.stdout_text();
  const auto at = out.find("ORPS1-");
  if (at == std::string::npos) return "";
  return out.substr(at, out.find('\n', at) - at);
}

// What `orrelwick-host --print-pairing` prints for the host's HOME.
std::string print_pairing(const HostProcess& host) {
  const test_support::ProgramRun run = test_support::run_program(
      {ORRELWICK_HOST_BINARY, "--print-pairing"}, {.env = {"HOME=" + host.home().string()}});
  EXPECT_EQ(run.code, 0) << run.err;
  return run.out;
}

// Stores the host's credential in the client's configuration, reached at the host's port.
void import_credential(const fs::path& home, const HostProcess& host, std::uint16_t port) {
  const fs::path credential = home / "print-pairing.txt";
  std::ofstream(credential) << print_pairing(host);
  const ClientRun imported =
      run_client(home, {"import", "--address", "127.0.0.1:" + std::to_string(port)},
                 ClientIo::reading(credential));
  ASSERT_EQ(imported.code, 0) << imported.err;
}

std::string pattern_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t x = 12345;
  for (auto& b : bytes) {
    x = x * 1103515245 + 12345;
    b = static_cast<char>(x >> 24);
  }
  return bytes;
}

std::string sha256_hex(std::string_view bytes) { return toolkit::to_hex(toolkit::sha256(bytes)); }

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// A host serving a replica directory inside the client's scratch directory, and the
// client's configuration holding that host's credential: where most tests below begin.
class ClientToolReplicaE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = HostProcess::start({"--replica-dir", replica.string(), "0"});
    ASSERT_TRUE(started) << started.error();
    host_ = std::move(*started);
    import_credential(client.path(), *host_, host_->port());
  }

  TempDir client;
  const fs::path replica = client.path() / "replica";

 private:
  std::unique_ptr<HostProcess> host_;
};

TEST(ClientToolE2eTest, QuickStartPairHealthPutGet) {
  TempDir client;
  auto started = HostProcess::start(
      {"--pair", "--init", "--replica-dir", (client.path() / "replica").string(), "0"});
  ASSERT_TRUE(started) << started.error();
  HostProcess& host = **started;
  const std::string code = pairing_code(host);
  ASSERT_EQ(code.size(), 17u) << host.stdout_text();
  const std::string address = "127.0.0.1:" + std::to_string(host.port());

  const ClientRun paired = run_client(client.path(), {"pair", address, code});
  ASSERT_EQ(paired.code, 0) << paired.err;
  EXPECT_EQ(paired.out.substr(0, paired.out.find('\n')), "paired with the host at " + address);
  const fs::path credential = client.path() / "config" / "orrelwick-client" / "credential";
  EXPECT_EQ(mode_of(credential), 0600u);
  EXPECT_EQ(mode_of(credential.parent_path()), 0700u);
  // The secret is stored, never shown.
  const std::string secret_hex = toolkit::to_hex(host.secret());
  EXPECT_NE(read_text_file(credential).find("ORPR01-"), std::string::npos);
  EXPECT_EQ((paired.out + paired.err).find("ORPR01-"), std::string::npos);
  EXPECT_EQ((paired.out + paired.err).find(secret_hex), std::string::npos);

  const ClientRun health = run_client(client.path(), {"health"});
  EXPECT_EQ(health.code, 0) << health.err;
  EXPECT_EQ(health.out,
            "{\"status\":\"ok\",\"host\":\"orrelwick-host\",\"notebook\":false,"
            "\"single_writer\":true}\n");

  const std::string bytes = pattern_bytes(300 * 1024 + 7);
  const fs::path source = client.path() / "today.txt";
  std::ofstream(source, std::ios::binary) << bytes;
  const ClientRun put = run_client(client.path(), {"put", "notes/today.txt", source.string()});
  EXPECT_EQ(put.code, 0) << put.err;
  EXPECT_EQ(put.out, "{\"key\":\"notes/today.txt\",\"size\":307207}\n");
  EXPECT_EQ(put.err, "stored notes/today.txt: 300.0 KiB, sha256 " + sha256_hex(bytes) + "\n");

  const fs::path fetched = client.path() / "fetched" / "today.txt";
  fs::create_directories(fetched.parent_path());
  const ClientRun get = run_client(client.path(), {"get", "notes/today.txt", fetched.string()});
  EXPECT_EQ(get.code, 0) << get.err;
  EXPECT_EQ(get.out, "");
  EXPECT_EQ(get.err, "fetched notes/today.txt: 300.0 KiB, sha256 " + sha256_hex(bytes) + "\n");
  EXPECT_TRUE(read_text_file(fetched) == bytes);
  // Only the file itself is left: the temporary name it was written under is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(fetched.parent_path()), {}), 1);

  // The same through the standard streams.
  const ClientRun piped =
      run_client(client.path(), {"put", "--pretty", "notes/piped", "-"}, ClientIo::reading(source));
  EXPECT_EQ(piped.code, 0) << piped.err;
  EXPECT_EQ(piped.out, "{\n  \"key\": \"notes/piped\",\n  \"size\": 307207\n}\n");
  const ClientRun back = run_client(client.path(), {"get", "notes/piped"});
  EXPECT_EQ(back.code, 0) << back.err;
  EXPECT_TRUE(back.out == bytes);

  // ls is a table of human sizes and keys; --json is the host's answer as it came.
  const ClientRun listed = run_client(client.path(), {"ls", "notes/"});
  EXPECT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(listed.out, " 300.0 KiB  notes/piped\n 300.0 KiB  notes/today.txt\n");
  const ClientRun listed_json = run_client(client.path(), {"ls", "--json", "notes/today"});
  EXPECT_EQ(listed_json.code, 0) << listed_json.err;
  EXPECT_TRUE(listed_json.out.starts_with(
      "{\"objects\":[{\"key\":\"notes/today.txt\",\"size\":307207,\"sha256\":"))
      << listed_json.out;

  // Standard error is not a terminal here: no progress bar, not even a carriage return.
  for (const auto* run : {&put, &get, &piped, &back})
    EXPECT_EQ(run->err.find('\r'), std::string::npos) << run->err;
}

TEST(ClientToolE2eTest, RefusalsAndFailuresEndWithTheirExitCodes) {
  TempDir client;
  auto started = HostProcess::start(
      {"--pair", "--init", "--replica-dir", (client.path() / "replica").string(), "0"});
  ASSERT_TRUE(started) << started.error();
  HostProcess& host = **started;
  const std::string address = "127.0.0.1:" + std::to_string(host.port());

  // A wrong code is refused by the host (1) and stores nothing; then the right one pairs.
  ASSERT_EQ(pairing_code(host).size(), 17u);
  const ClientRun refused = run_client(client.path(), {"pair", address, "ORPS1-00000-00000"});
  EXPECT_EQ(refused.code, 1) << refused.err;
  EXPECT_NE(refused.err.find("the host refused the pairing"), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(client.path() / "config" / "orrelwick-client" / "credential"));
  ASSERT_EQ(run_client(client.path(), {"pair", address, pairing_code(host)}).code, 0);

  const fs::path target = client.path() / "out.bin";
  const ClientRun missing = run_client(client.path(), {"get", "missing", target.string()});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err,
            "orrelwick-client: the host answered 404 Not Found: no object under key `missing`\n");
  for (const auto& entry : fs::directory_iterator(client.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".out.bin")) << entry.path();
  EXPECT_FALSE(fs::exists(target));

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string_view out;  // exact, when not empty
    std::string_view err;  // a part of it
  };
  const Case cases[] = {
      {{"head", "missing"}, 0, "{\"present\":false}\n", ""},
      {{"rm", "missing"}, 0, "{\"key\":\"missing\",\"deleted\":true}\n", ""},
      {{"ls", "--json", "nothing/"}, 0, "{\"objects\":[]}\n", ""},
      {{"get", "a/../b"},
       1,
       "",
       "answered 400 Bad Request: object key rejected: key has a "
       "parent-directory segment"},
      {{"get", "a b"}, 2, "", "` ` cannot be sent this way"},
      {{"node", "x"}, 1, "", "the host answered 422 Unprocessable Entity: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const ClientRun r = run_client(client.path(), c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out);
    }
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }

  // Another host answers at the stored address: its certificate is not the pinned one.
  auto impostor = HostProcess::start({"0"});
  ASSERT_TRUE(impostor) << impostor.error();
  TempDir other;
  import_credential(other.path(), host, (*impostor)->port());
  const ClientRun pinned = run_client(other.path(), {"health"});
  EXPECT_EQ(pinned.code, 3);
  EXPECT_NE(pinned.err.find("not the pinned"), std::string::npos) << pinned.err;
  EXPECT_NE(pinned.err.find("may have been re-minted"), std::string::npos) << pinned.err;
  // Nothing reached the impostor as a request.
  for (const auto& line : (*impostor)->audit_lines())
    EXPECT_EQ(line.find("host_request_accepted"), std::string::npos) << line;

  // A host that is gone cannot be reached.
  impostor->reset();
  const ClientRun gone = run_client(other.path(), {"get", "k", "-"});
  EXPECT_EQ(gone.code, 3);
  EXPECT_NE(gone.err.find("cannot reach the host"), std::string::npos) << gone.err;
}

TEST(ClientToolE2eTest, ReadsANotebookThroughTheNotebookCommands) {
  TempDir client;
  auto started = HostProcess::start({"--init", "0"});
  ASSERT_TRUE(started) << started.error();
  import_credential(client.path(), **started, (*started)->port());
  const std::string bundle = (client.path() / "Notes.orrelwick").string();

  const ClientRun opened = run_client(client.path(), {"open", bundle});
  ASSERT_EQ(opened.code, 0) << opened.err;
  const auto root_nodes = nlohmann::ordered_json::parse(opened.out, nullptr, false);
  ASSERT_TRUE(root_nodes.is_object()) << opened.out;
  ASSERT_EQ(root_nodes["root_nodes"].size(), 1u) << opened.out;
  const auto& root = root_nodes["root_nodes"][0];
  EXPECT_EQ(root["kind"], "notebook");
  EXPECT_EQ(root["name"], "Notes");
  const std::string root_id = root["id"];

  // --pretty indents and keeps the host's member order.
  const ClientRun pretty = run_client(client.path(), {"open", "--pretty", bundle});
  EXPECT_EQ(pretty.code, 0) << pretty.err;
  EXPECT_TRUE(pretty.out.starts_with("{\n  \"root_nodes\": [\n    {\n      \"id\": \"" + root_id))
      << pretty.out;

  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"children"}, "[" + root.dump() + "]\n"},
      {{"children", root_id}, "[]\n"},
      {{"node", root_id}, root.dump() + "\n"},
      {{"node", "no-such-node"}, "null\n"},
      {{"instances", root_id}, "[]\n"},
      {{"search", "note*"}, "KIND  NAME   TEXT\nnode  Notes  Notes\n"},
      {{"search", "--scope", root_id, "otes", "--limit", "1"},
       "KIND  NAME   TEXT\nnode  Notes  Notes\n"},
      {{"search", "--json", "zzz"}, "{\"hits\":[],\"next\":null,\"indexing\":false}\n"},
      {{"health"},
       "{\"status\":\"ok\",\"host\":\"orrelwick-host\",\"notebook\":true,\"single_writer\":true}"
       "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const ClientRun r = run_client(client.path(), c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }

  const ClientRun refused = run_client(client.path(), {"open", (client.path() / "Notes").string()});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("the host answered 422 Unprocessable Entity: "), std::string::npos)
      << refused.err;
}

// Bit rot on the backup disk: check names the damaged object and exits 1, get keeps
// nothing of it, and a range still reads the part asked for.
TEST_F(ClientToolReplicaE2eTest, CheckFindsAFlippedByteAndGetKeepsNothingOfIt) {
  if (::setxattr(client.path().c_str(), "user.probe", "1", 1, 0) != 0)
    GTEST_SKIP() << "no user extended attributes here";

  const std::string bytes = pattern_bytes(300000);
  const fs::path source = client.path() / "pack";
  std::ofstream(source, std::ios::binary) << bytes;
  for (const std::string key : {"data/00/a", "data/00/b", "data/01/c"})
    ASSERT_EQ(run_client(client.path(), {"put", key, source.string()}).code, 0) << key;
  const ClientRun clean = run_client(client.path(), {"check", "data/"});
  EXPECT_EQ(clean.code, 0) << clean.err;
  EXPECT_EQ(clean.out, "");
  EXPECT_NE(clean.err.find("checked 3 objects (878.9 KiB): 0 damaged"), std::string::npos)
      << clean.err;

  {
    std::fstream file(replica / "data/00/b", std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(1000);
    file.put(static_cast<char>(bytes[1000] ^ 0x01));
  }
  const ClientRun rotted = run_client(client.path(), {"check"});
  EXPECT_EQ(rotted.code, 1);
  EXPECT_TRUE(rotted.out.starts_with("damaged data/00/b: ")) << rotted.out;
  EXPECT_EQ(std::count(rotted.out.begin(), rotted.out.end(), '\n'), 1) << rotted.out;
  // The marker and the reserve are written by the host itself, without a digest.
  EXPECT_NE(rotted.err.find("1 damaged, 2 without a stored digest (not read)"), std::string::npos)
      << rotted.err;
  EXPECT_NE(rotted.err.find("1 of 3 objects no longer match their digest"), std::string::npos)
      << rotted.err;

  const fs::path fetched = client.path() / "fetched";
  const ClientRun get = run_client(client.path(), {"get", "data/00/b", fetched.string()});
  EXPECT_NE(get.code, 0);
  EXPECT_FALSE(fs::exists(fetched));
  const ClientRun part =
      run_client(client.path(), {"get", "--range", "299990-", "data/00/b", fetched.string()});
  EXPECT_EQ(part.code, 0) << part.err;
  EXPECT_EQ(read_text_file(fetched), bytes.substr(299990));
}

TEST_F(ClientToolReplicaE2eTest, AOneGibGetKeepsTheClientsMemorySmall) {
  // A sparse file placed in the replica directory: 1 GiB of zeros that costs no disk and no
  // upload, so the test measures the get alone.
  constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;
  fs::create_directories(replica / "big");
  {
    const int fd = ::open((replica / "big" / "zeros").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kGiB)), 0);
    ::close(fd);
  }
  std::ofstream(replica / "small", std::ios::binary) << "tiny";
  ASSERT_EQ(::chmod((replica / "small").c_str(), 0600), 0);

  const ClientRun small = run_client(client.path(), {"get", "small", "-"}, ClientIo::discarding());
  ASSERT_EQ(small.code, 0) << small.err;
  const ClientRun big =
      run_client(client.path(), {"get", "big/zeros", "-"}, ClientIo::discarding());
  ASSERT_EQ(big.code, 0) << big.err;
  // The SHA-256 of 1 GiB of zero bytes.
  EXPECT_EQ(big.err,
            "fetched big/zeros: 1.00 GiB, sha256 "
            "49bc20df15e412a64472421e13fe86ff1c5165e18b2afccf160d4dc19fe68a14\n");

  RecordProperty("client_peak_rss_kib_small_get", static_cast<int>(small.peak_rss_kib));
  RecordProperty("client_peak_rss_kib_1gib_get", static_cast<int>(big.peak_rss_kib));
  std::printf(
      "client peak RSS (VmHWM): %ld KiB for a 4-byte get, %ld KiB for a 1 GiB get "
      "(%.1f s)\n",
      small.peak_rss_kib, big.peak_rss_kib, big.seconds);
  // Not proportional to the object: the whole client stays below 1/16 of it (a sanitizer
  // build included, whose shadow memory and allocator take most of that).
  EXPECT_GT(big.peak_rss_kib, 0);
  EXPECT_LT(big.peak_rss_kib, 64 * 1024);

  // Interrupted half-way into a file, the get leaves neither the file nor its temporary
  // name behind.
  const fs::path into = client.path() / "fetched";
  fs::create_directories(into);
  ClientIo interrupt;
  bool sent = false;
  interrupt.while_running = [&](pid_t pid) {
    for (const auto& entry : fs::directory_iterator(into)) {
      std::error_code ec;
      if (!sent && fs::file_size(entry.path(), ec) > 64 * 1024 * 1024) {
        ::kill(pid, SIGINT);
        sent = true;
      }
    }
  };
  const ClientRun cut = run_client(client.path(), {"get", "big/zeros", (into / "zeros").string()},
                                   std::move(interrupt));
  EXPECT_TRUE(sent);
  EXPECT_EQ(cut.signal, SIGINT) << cut.err;
  EXPECT_EQ(std::distance(fs::directory_iterator(into), {}), 0);
}

// Which of the client's streams a terminal takes (standard output otherwise goes to
// /dev/null, standard error to a file).
enum class OnTerminal { out, err, both };

// A run of the client with some of its streams on a raw terminal, and every byte that
// reached the terminal. The terminal is read on the side while the client runs, so that it
// never blocks on it.
struct TerminalRun {
  ClientRun run;
  std::string terminal;
};

TerminalRun run_on_terminal(const fs::path& home, std::vector<std::string> args,
                            OnTerminal which = OnTerminal::out) {
  TerminalRun result;
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "openpty failed";
    return result;
  }
  termios raw{};
  ::tcgetattr(slave, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(slave, TCSANOW, &raw);
  std::thread reader([&] {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n > 0) {
        result.terminal.append(buffer, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;  // EIO once every end of the terminal's other side is closed
      }
    }
  });
  ClientIo io;
  if (which == OnTerminal::err) io.discard_out = true;
  if (which != OnTerminal::err) io.out_fd = slave;
  if (which != OnTerminal::out) io.err_fd = slave;
  result.run = run_client(home, std::move(args), std::move(io));
  ::close(slave);
  reader.join();
  ::close(master);
  return result;
}

TEST_F(ClientToolReplicaE2eTest, DrawsTheProgressBarOnlyOnATerminal) {
  const std::string bytes = pattern_bytes(2 * 1024 * 1024);
  std::ofstream(replica / "two", std::ios::binary) << bytes;

  const TerminalRun got = run_on_terminal(client.path(), {"get", "two", "-"}, OnTerminal::err);
  const std::string& drawn = got.terminal;
  EXPECT_EQ(got.run.code, 0);
  EXPECT_NE(drawn.find("\rget two "), std::string::npos) << drawn;
  EXPECT_NE(drawn.find("100% [########################]  2.00 MiB / 2.00 MiB"), std::string::npos)
      << drawn;
  EXPECT_NE(drawn.find("fetched two: 2.00 MiB, sha256 " + sha256_hex(bytes)), std::string::npos)
      << drawn;

  // --no-progress keeps even a terminal clean.
  const TerminalRun plain =
      run_on_terminal(client.path(), {"get", "--no-progress", "two", "-"}, OnTerminal::err);
  EXPECT_EQ(plain.run.code, 0);
  EXPECT_EQ(plain.terminal, "fetched two: 2.00 MiB, sha256 " + sha256_hex(bytes) + "\n");
}

// get does not pour binary data onto a terminal unless told to; text, files and pipes are
// written as before.
TEST_F(ClientToolReplicaE2eTest, GetRefusesBinaryDataOnATerminalUnlessAskedForIt) {
  const std::string big = pattern_bytes(300'000);  // NUL bytes within the first 4 KiB
  // A NUL byte past the sniffed beginning does not make text binary.
  const std::string late_nul = std::string(5000, 'a') + '\0';
  std::string long_text = "x";  // puts the 4096th byte inside a three-byte character
  while (long_text.size() < 10'000) long_text += "gr\xc3\xbc\xc3\x9f dich, \xe2\x82\xac ";
  const struct {
    std::string name, bytes;
    bool binary;
  } kObjects[] = {
      {"big.bin", big, true},
      {"tiny.png", std::string("\x89PNG\r\n\x1a\n", 8), true},  // shorter than 4 KiB
      {"latin1.txt", "caf\xe9\n", true},                        // not UTF-8
      {"note.txt", "hello, terminal\n", false},
      {"long.txt", long_text, false},  // multibyte characters across the 4 KiB boundary
      {"late-nul", late_nul, false},
      {"empty", "", false},
  };
  for (const auto& object : kObjects)
    std::ofstream(replica / object.name, std::ios::binary) << object.bytes;

  for (const auto& object : kObjects) {
    SCOPED_TRACE(object.name);
    const TerminalRun shown = run_on_terminal(client.path(), {"get", object.name});
    if (object.binary) {
      EXPECT_EQ(shown.run.code, 2) << shown.run.err;
      EXPECT_EQ(shown.terminal, "");
      EXPECT_EQ(shown.run.err, "orrelwick-client: `" + object.name +
                                   "` holds binary data, which is not written to a terminal; "
                                   "write it to a file with -o FILE, or to the terminal anyway "
                                   "with -o -\n");
    } else {
      EXPECT_EQ(shown.run.code, 0) << shown.run.err;
      EXPECT_TRUE(shown.terminal == object.bytes) << shown.terminal.size();
    }
  }
  // Asked for: -o -, --output=-, or - as FILE.
  for (const auto& asked : {std::vector<std::string>{"get", "-o", "-", "big.bin"},
                            {"get", "--output=-", "big.bin"},
                            {"get", "big.bin", "-"}}) {
    const TerminalRun shown = run_on_terminal(client.path(), asked);
    EXPECT_EQ(shown.run.code, 0) << shown.run.err;
    EXPECT_TRUE(shown.terminal == big) << shown.terminal.size();
  }
  // A range is judged by the bytes it brings.
  const TerminalRun ranged = run_on_terminal(client.path(), {"get", "--range", "0-99", "big.bin"});
  EXPECT_EQ(ranged.run.code, 2) << ranged.run.err;
  EXPECT_EQ(ranged.terminal, "");
  // -o FILE writes the file, and standard output that is not a terminal takes anything.
  const fs::path saved = client.path() / "saved.bin";
  const ClientRun to_file = run_client(client.path(), {"get", "-o", saved.string(), "big.bin"});
  EXPECT_EQ(to_file.code, 0) << to_file.err;
  EXPECT_TRUE(read_text_file(saved) == big);
  const ClientRun piped = run_client(client.path(), {"get", "big.bin"});
  EXPECT_EQ(piped.code, 0) << piped.err;
  EXPECT_TRUE(piped.out == big);
}

// -q leaves standard error silent on success, even on a terminal: no bar, no closing line;
// the answers on standard output and the errors stay.
TEST_F(ClientToolReplicaE2eTest, QuietTransfersSayNothingButTheirErrors) {
  const std::string bytes = pattern_bytes(2 * 1024 * 1024);
  const fs::path src = client.path() / "src";
  fs::create_directories(src / "sub");
  std::ofstream(src / "two", std::ios::binary) << bytes;
  std::ofstream(src / "sub" / "one", std::ios::binary) << "one";

  const ClientRun put = run_client(client.path(), {"put", "-q", "two", (src / "two").string()});
  EXPECT_EQ(put.code, 0) << put.err;
  EXPECT_EQ(put.out, "{\"key\":\"two\",\"size\":2097152}\n");
  EXPECT_EQ(put.err, "");
  const TerminalRun got =
      run_on_terminal(client.path(), {"get", "--quiet", "two", "-o", "-"}, OnTerminal::both);
  EXPECT_EQ(got.run.code, 0);
  EXPECT_TRUE(got.terminal == bytes) << got.terminal.substr(0, 200);
  const fs::path out = client.path() / "out";
  for (const auto& args : {std::vector<std::string>{"put", "-r", "-q", src.string(), "tree"},
                           {"get", "-q", "-r", "tree", out.string()}}) {
    SCOPED_TRACE(args[0]);
    const ClientRun r = run_client(client.path(), args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(read_text_file(out / "sub" / "one"), "one");
  const ClientRun missing = run_client(client.path(), {"get", "-q", "nothing", "-"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("the host answered 404"), std::string::npos) << missing.err;
}

TEST_F(ClientToolReplicaE2eTest, PutsATreeAndGetsItBackInsideTheTargetOnly) {
  // More files than workers, nested directories, a dot file, an empty file and a symbolic
  // link, which is not followed.
  const fs::path src = client.path() / "src";
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 20; ++i)
    files.push_back({"n" + std::to_string(i), pattern_bytes(static_cast<std::size_t>(i) * 3001)});
  files.push_back({"sub/deep/empty", ""});
  files.push_back({"sub/.hidden", "dot"});
  files.push_back({"sub/big", pattern_bytes(300'000)});
  for (const auto& [name, bytes] : files) {
    fs::create_directories((src / name).parent_path());
    std::ofstream(src / name, std::ios::binary) << bytes;
  }
  fs::create_symlink("/etc/hostname", src / "link");

  const ClientRun put = run_client(client.path(), {"put", "-r", src.string(), "tree"});
  ASSERT_EQ(put.code, 0) << put.err;
  EXPECT_NE(put.err.find("stored 23 files from " + src.string() + " under `tree/`: "),
            std::string::npos)
      << put.err;
  EXPECT_NE(put.err.find("skipped 1 entry that is not a regular file"), std::string::npos)
      << put.err;
  for (const auto& [name, bytes] : files) EXPECT_EQ(read_text_file(replica / "tree" / name), bytes);
  EXPECT_FALSE(fs::exists(replica / "tree" / "link"));
  // The host keeps each worker's connection: at most one per worker, not one per file.
  const auto over = put.err.rfind(" over ");
  ASSERT_NE(over, std::string::npos) << put.err;
  const int connections = std::atoi(put.err.c_str() + over + 6);
  EXPECT_GE(connections, 1) << put.err;
  EXPECT_LE(connections, 8) << put.err;

  // A symbolic link inside the target is never followed: the object below it is not written
  // and the restore says what is in the way.
  const fs::path out = client.path() / "out", elsewhere = client.path() / "elsewhere";
  fs::create_directories(out);
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, out / "sub");
  const ClientRun blocked = run_client(client.path(), {"get", "-r", "tree", out.string()});
  EXPECT_EQ(blocked.code, 4) << blocked.err;
  EXPECT_NE(blocked.err.find("get -r stopped after writing "), std::string::npos) << blocked.err;
  EXPECT_NE(blocked.err.find((out / "sub").string() + " is in the way"), std::string::npos)
      << blocked.err;
  EXPECT_TRUE(fs::is_empty(elsewhere));

  fs::remove(out / "sub");
  const ClientRun got = run_client(client.path(), {"get", "-r", "tree/", out.string()});
  ASSERT_EQ(got.code, 0) << got.err;
  EXPECT_NE(got.err.find("fetched 23 objects under `tree/` into " + out.string()),
            std::string::npos)
      << got.err;
  std::size_t found = 0;
  for (const auto& entry : fs::recursive_directory_iterator(out)) {
    if (!entry.is_regular_file()) continue;
    ++found;
    EXPECT_EQ(entry.path().filename().string().find(".part-"), std::string::npos);
  }
  EXPECT_EQ(found, files.size());
  for (const auto& [name, bytes] : files) EXPECT_EQ(read_text_file(out / name), bytes) << name;

  // A file whose name cannot travel as a key stops the put before anything is sent.
  const fs::path odd = client.path() / "odd";
  fs::create_directories(odd);
  std::ofstream(odd / "fine") << "x";
  std::ofstream(odd / "a b") << "y";
  const ClientRun refused = run_client(client.path(), {"put", "-r", odd.string(), "odd"});
  EXPECT_EQ(refused.code, 2) << refused.err;
  EXPECT_NE(refused.err.find("nothing was sent"), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(replica / "odd"));
}

TEST_F(ClientToolReplicaE2eTest, ATreeCopyOfAWholeStoreLeavesTheHostsOwnFilesOut) {
  const std::string marker = ".orrelwick-backup-destination.json";
  const std::string host_marker = read_text_file(replica / marker);
  ASSERT_FALSE(host_marker.empty());
  const fs::path source = client.path() / "source";
  std::ofstream(source) << "ab";
  ASSERT_EQ(run_client(client.path(), {"put", "a/b", source.string()}).code, 0);

  // Fetched whole: the objects, not the host's identity and reserve.
  const fs::path out = client.path() / "out";
  const ClientRun got = run_client(client.path(), {"get", "-r", "", out.string()});
  ASSERT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(read_text_file(out / "a" / "b"), "ab");
  EXPECT_FALSE(fs::exists(out / marker));
  EXPECT_FALSE(fs::exists(out / ".orrelwick-backup-reserve"));
  EXPECT_NE(got.err.find("fetched 1 object under `` into "), std::string::npos) << got.err;
  EXPECT_NE(got.err.find("; left out the host's own " + marker), std::string::npos) << got.err;

  // A tree holding another destination's marker does not replace this host's.
  std::ofstream(out / marker) << R"({"format_version": 1, "destination_id": "elsewhere"})";
  const ClientRun put = run_client(client.path(), {"put", "-r", out.string(), ""});
  ASSERT_EQ(put.code, 0) << put.err;
  EXPECT_NE(put.err.find("stored 1 file from "), std::string::npos) << put.err;
  EXPECT_NE(put.err.find("; left out the host's own " + marker), std::string::npos) << put.err;
  EXPECT_EQ(read_text_file(replica / marker), host_marker);
}

}  // namespace
}  // namespace orrelwick::host
