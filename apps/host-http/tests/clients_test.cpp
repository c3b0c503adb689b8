/*
 * Tests the host's store of paired clients from the files on disk up to the keys that sign
 * requests. A registry on a scratch directory pairs clients, and the tests then read the record
 * files directly to check modes, names and last-seen times, or spoil them to see what loading
 * refuses. Later tests sign requests by hand to see which key's owner is reported, and finally run
 * a whole pairing through the handlers, ending with a request signed by the new secret. Times are
 * passed in as arguments, so last-seen steps depend on the order of the calls and not on a real
 * clock.
 */
#include "apps/host-http/src/clients.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "apps/host-http/src/auth.h"
#include "apps/host-http/src/host_state.h"
#include "apps/host-http/src/pairing_endpoints.h"
#include "apps/host-http/tests/support/scratch.h"
#include "client/src/credential.h"
#include "client/src/pairing.h"
#include "svc-file/src/backup/host_pairing_short.h"
#include "toolkit/src/audit_emit.h"
#include "toolkit/src/digest.h"
#include "toolkit/src/hex.h"
#include "toolkit/src/uuid.h"

namespace orrelwick::host {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using scratch::mode_of;
using scratch::read_file;
using scratch::TempDir;
using scratch::write_file;

// The base for the times passed in here. Tests add seconds to it, so a step such as kNow + 65 is
// exact and repeatable.
constexpr std::int64_t kNow = 1'750'000'000;

TEST(ClientsTest, RecordsAreStoredPrivatelyAndReadBack) {
  TempDir state;
  // Nothing has been paired yet, and that must load as an empty list and not as an error.
  auto none = load_client_records(state.path());
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());

  ClientRegistry registry(state.path(), {});
  auto laptop = registry.pair("ann's laptop", kNow);
  ASSERT_TRUE(laptop) << laptop.error();
  auto unnamed = registry.pair(std::nullopt, kNow + 1);
  ASSERT_TRUE(unnamed) << unnamed.error();
  // The number does not count records: one client already exists, yet the first unnamed one is 1.
  EXPECT_EQ(unnamed->name, "client 1");
  EXPECT_EQ(laptop->secret.size(), 32u);
  EXPECT_NE(laptop->secret, unnamed->secret);
  EXPECT_EQ(toolkit::parse_uuid(laptop->id)->version(), 7u);

  EXPECT_EQ(mode_of(clients_directory(state.path())), 0700u);
  // A record's file name is the bare client id, which the load checks against the id inside.
  EXPECT_EQ(mode_of(clients_directory(state.path()) / laptop->id), 0600u);
  // An interrupted write leaves a dot name behind, which is not a record.
  write_file(clients_directory(state.path()) / ".x.tmp-1", "{", 0600);

  auto loaded = load_client_records(state.path());
  ASSERT_TRUE(loaded) << loaded.error();
  // Exactly two also proves that the dot file was skipped, since its lone brace would not parse as
  // a record.
  ASSERT_EQ(loaded->size(), 2u);
  // The load order is not relied on, so the record is picked by its id.
  const ClientRecord& first = loaded->front().id == laptop->id ? (*loaded)[0] : (*loaded)[1];
  EXPECT_EQ(first.name, "ann's laptop");
  EXPECT_EQ(first.secret, laptop->secret);
  EXPECT_EQ(first.created, kNow);
  // Pairing does not count as being seen: the field stays 0 until a last-seen time is flushed.
  EXPECT_EQ(first.last_seen, 0);
}

TEST(ClientsTest, RecordsOthersCouldReadOrPlantAreRefused) {
  // Each row begins with a good record from the registry and spoils one thing, so the error text
  // can be tied to that one fault.
  struct Row {
    std::string_view name;
    mode_t dir_mode;
    mode_t file_mode;
    std::string text;  // empty: a valid record
    std::string_view error;
  };
  const Row kRows[] = {
      {"record readable by group", 0700, 0640, "", "must not be readable by group or other"},
      {"directory others may write", 0777, 0600, "", "a record planted there"},
      {"damaged record", 0700, 0600, "{\"id\":1}", "is unusable"},
      {"record under another name", 0700, 0600, "rename", "does not match its file name"},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    TempDir state;
    ClientRegistry registry(state.path(), {});
    auto record = registry.pair(std::nullopt, kNow);
    ASSERT_TRUE(record);
    const fs::path file = clients_directory(state.path()) / record->id;
    // Here the text is a marker and not file contents. The intact record moves to a fresh UUID, so
    // only its name and inner id disagree. It keeps the mode it was paired with, because the chmod
    // below uses the old path.
    if (row.text == "rename") {
      fs::rename(file, clients_directory(state.path()) / toolkit::uuid_v7_text());
    } else if (!row.text.empty()) {
      // Replaces only the contents. Modes are set afterwards with chmod, which the process umask
      // does not alter.
      write_file(file, row.text, 0600);
    }
    ::chmod(file.c_str(), row.file_mode);
    ::chmod(clients_directory(state.path()).c_str(), row.dir_mode);
    auto loaded = load_client_records(state.path());
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().find(row.error), std::string::npos) << loaded.error();
  }

  TempDir state;
  // No registry pairs here, so the directory is made by hand, with a private mode that leaves the
  // link as the only thing to refuse.
  fs::create_directory(clients_directory(state.path()));
  ::chmod(clients_directory(state.path()).c_str(), 0700);
  // The link has a well-formed UUID as its name, so the name itself gives no cause for refusal.
  fs::create_symlink("/etc/passwd", clients_directory(state.path()) / toolkit::uuid_v7_text());
  auto loaded = load_client_records(state.path());
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().find("not a plain file"), std::string::npos) << loaded.error();
}

TEST(ClientsTest, DeviceNamesAndTheClientAReferenceFinds) {
  // The length limit is 64 characters, not bytes: "ü" plus 63 x is 65 bytes in UTF-8 and passes,
  // while 65 x is refused. Empty names, control characters, DEL and invalid UTF-8 are refused too.
  const std::pair<std::string, bool> kNames[] = {
      {"laptop", true},
      {"Ann’s ThinkPad", true},
      {std::string(64, 'x'), true},
      {"ü" + std::string(63, 'x'), true},
      {"", false},
      {std::string(65, 'x'), false},
      {"tab\there", false},
      {"line\nend", false},
      {"\xff\xfe", false},
      {"del\x7f", false},
  };
  for (const auto& [name, ok] : kNames) {
    SCOPED_TRACE(name);
    // The function returns a problem, so an empty result means the name is good, hence the
    // negation.
    EXPECT_EQ(!device_name_problem(name), ok);
  }

  std::vector<ClientRecord> records;
  // Minting is given the records so far, so each one must be added before the next is minted or
  // the numbering of unnamed clients could repeat.
  records.push_back(mint_client_record(records, "desk", kNow));
  records.push_back(mint_client_record(records, "phone", kNow));
  records.push_back(mint_client_record(records, "phone", kNow));
  records.push_back(mint_client_record(records, std::nullopt, kNow));
  EXPECT_EQ(records[3].name, "client 1");
  records.push_back(mint_client_record(records, std::nullopt, kNow));
  EXPECT_EQ(records[4].name, "client 2");

  std::string upper = client_id8(records[1].id);
  // The short id must match in either case. The cast to unsigned char is needed because toupper is
  // undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A find yields the position in the list, so 1 is the first "phone", which its name alone could
  // not single out.
  EXPECT_EQ(find_client(records, upper), 1u);
  EXPECT_EQ(find_client(records, client_id8(records[2].id)), 2u);
  EXPECT_EQ(find_client(records, "desk"), 0u);
  // A shared name must fail instead of picking one of the two. The error lists the short ids,
  // which can then be used as the reference.
  auto shared = find_client(records, "phone");
  ASSERT_FALSE(shared);
  EXPECT_NE(shared.error().find("2 clients are named `phone`"), std::string::npos);
  EXPECT_NE(shared.error().find(client_id8(records[2].id)), std::string::npos);
  EXPECT_FALSE(find_client(records, "tablet"));
}

TEST(ClientsTest, LastSeenReachesTheRecordAtMostOnceAMinute) {
  TempDir state;
  ClientRegistry registry(state.path(), {});
  auto record = registry.pair("desk", kNow);
  ASSERT_TRUE(record);
  const std::string id8 = client_id8(record->id);
  // Reads the file itself, since the registry's own listing may be ahead of the disk.
  auto stored_last_seen = [&] {
    return nlohmann::json::parse(read_file(clients_directory(state.path()) / record->id))
        .at("last_seen")
        .get<std::int64_t>();
  };

  registry.seen(id8, kNow + 5);
  registry.flush_last_seen(kNow + 5);
  EXPECT_EQ(stored_last_seen(), kNow + 5);
  registry.seen(id8, kNow + 20);
  // Only 25 seconds have passed since the write at kNow + 5, so the file keeps its old value.
  registry.flush_last_seen(kNow + 30);
  EXPECT_EQ(stored_last_seen(), kNow + 5);
  EXPECT_EQ(registry.list().front().last_seen, kNow + 20);  // the listing is current
  // Now 60 seconds have passed since that write, which is enough. The value stored is the time the
  // client was seen, kNow + 20, not the time of the flush.
  registry.flush_last_seen(kNow + 65);
  EXPECT_EQ(stored_last_seen(), kNow + 20);

  // A client revoked with a time not yet written is not written back into existence.
  registry.seen(id8, kNow + 100);
  ASSERT_TRUE(registry.revoke("desk"));
  // The last write was at kNow + 65, so the minute is long over and cannot be the reason that
  // nothing is written.
  registry.flush_last_seen(kNow + 200, true);
  EXPECT_FALSE(fs::exists(clients_directory(state.path()) / record->id));
  EXPECT_TRUE(registry.list().empty());
}

// The record's text with another name, as a hand would edit it.
std::string renamed_by_hand(const fs::path& record) {
  // Only the new text is returned and the file is left as it was, so the caller decides when and
  // how it lands on disk.
  auto edited = nlohmann::json::parse(read_file(record));
  edited["name"] = "renamed by hand";
  return edited.dump();
}

// A last-seen write while the record is changed by hand between the host's read of it and
// its swap: whatever the hand did stands, and no temporary file is left.
TEST(ClientsTest, ALastSeenWriteNeverUndoesAChangeByHand) {
  struct Case {
    std::string_view what;
    LastSeenWrite expected;
    // Run in the middle of the write. Null means the record is left alone.
    std::function<void(const fs::path& record, const std::string& by_hand)> change;
  };
  const Case cases[] = {
      {"nothing", LastSeenWrite::written, nullptr},
      {"removed", LastSeenWrite::gone,
       [](const fs::path& record, const std::string&) { fs::remove(record); }},
      {"replaced", LastSeenWrite::changed,
       [](const fs::path& record, const std::string& by_hand) {
         // Puts a different file under the same name, whereas the next case keeps the file and
         // changes its contents. Writing beside the record keeps the rename within one directory.
         write_file(record.parent_path() / "new", by_hand, 0600);
         fs::rename(record.parent_path() / "new", record);
       }},
      {"rewritten in place", LastSeenWrite::changed,
       [](const fs::path& record, const std::string& by_hand) {
         // The temporary stream is closed at the end of this statement, so the text is in the file
         // before the write goes on.
         std::ofstream(record, std::ios::trunc) << by_hand;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir state;
    ClientRegistry registry(state.path(), {});
    auto paired = registry.pair("desk", kNow);
    ASSERT_TRUE(paired);
    const fs::path record = clients_directory(state.path()) / paired->id;
    // Taken before the write starts, so it still holds a last_seen of 0 and differs from what the
    // host would store.
    const std::string by_hand = renamed_by_hand(record);

    const LastSeenWrite wrote = write_last_seen(state.path(), paired->id, kNow + 60, [&] {
      // Calling an empty std::function throws, so the row without a change must be skipped here.
      if (c.change) c.change(record, by_hand);
    });
    EXPECT_EQ(wrote, c.expected);
    if (c.expected == LastSeenWrite::gone) {
      EXPECT_FALSE(fs::exists(record));
    } else if (c.expected == LastSeenWrite::changed) {
      // Compared as whole text: the edit must stand exactly, without kNow + 60 merged into it.
      EXPECT_EQ(read_file(record), by_hand);
    } else {
      EXPECT_EQ(nlohmann::json::parse(read_file(record)).at("last_seen"), kNow + 60);
    }
    std::vector<std::string> names;
    // The iterator also returns dot names, so a leftover temporary file would show up in the
    // comparison.
    for (const auto& entry : fs::directory_iterator(record.parent_path()))
      names.push_back(entry.path().filename().string());
    const std::vector<std::string> left = c.expected == LastSeenWrite::gone
                                              ? std::vector<std::string>{}
                                              : std::vector<std::string>{paired->id};
    EXPECT_EQ(names, left);
  }
}

TEST(ClientsTest, LastSeenIsWrittenIntoTheRecordAsItIsOnDisk) {
  TempDir state;
  ClientRegistry registry(state.path(), {});
  auto paired = registry.pair("desk", kNow);
  ASSERT_TRUE(paired);
  const fs::path record = clients_directory(state.path()) / paired->id;
  // Renamed by hand; the host has not looked at the files since.
  const std::string by_hand = renamed_by_hand(record);
  write_file(record, by_hand, 0600);
  registry.seen(client_id8(paired->id), kNow + 5);
  // The registry paired this client as "desk". Writing out its own copy would bring that name
  // back, so the new time has to go into the text found on disk.
  registry.flush_last_seen(kNow + 5, true);
  const auto stored = nlohmann::json::parse(read_file(record));
  EXPECT_EQ(stored.at("name"), "renamed by hand");
  EXPECT_EQ(stored.at("last_seen"), kNow + 5);
  EXPECT_EQ(stored.at("secret"), nlohmann::json::parse(by_hand).at("secret"));
}

std::string sign(std::span<const std::uint8_t> key, std::string_view nonce) {
  // The method, path, time and empty body are fixed here, so a caller must verify against the same
  // values. The time and nonce signed must also equal those in the header, or the signature will
  // not match.
  const std::string canonical =
      canonical_string("GET", "/health", kNow, nonce, toolkit::sha256(std::string_view()));
  return "Orrelwick1-HMAC-SHA256 ts=" + std::to_string(kNow) + ", nonce=" + std::string(nonce) +
         ", sig=" + toolkit::to_hex(toolkit::hmac_sha256(key, canonical));
}

TEST(ClientsTest, EachKeyOfTheSetSignsAsItsOwner) {
  // Parentheses matter: this makes 32 bytes of one value, where braces would make a vector of two
  // elements.
  const Bytes primary(32, 1), laptop(32, 2), phone(32, 3), stranger(32, 4);
  const SigningKeys::ClientKey clients[] = {{"aaaa0001", laptop}, {"bbbb0002", phone}};
  const SigningKeys keys(primary, clients);
  NonceCache nonces;
  const auto empty = toolkit::sha256(std::string_view());
  const std::pair<const Bytes*, std::string_view> kRows[] = {
      {&primary, kPrimarySigner}, {&laptop, "aaaa0001"}, {&phone, "bbbb0002"}, {&stranger, ""}};
  int n = 0;
  for (const auto& [key, signer] : kRows) {
    SCOPED_TRACE(signer);
    // A marker that shows whether the signer was written: a refused request must leave it
    // untouched.
    std::string who = "unset";
    // The nonce cache is shared by the rows, so each signature uses a new nonce to keep replay out
    // of the result.
    const std::string header = sign(*key, "nonce" + std::to_string(n++));
    const AuthOutcome outcome =
        verify_request(header, "GET", "/health", empty, keys, kNow, nonces, &who);
    if (signer.empty()) {
      EXPECT_EQ(outcome, AuthOutcome::auth_bad_signature);
      EXPECT_EQ(who, "unset");
    } else {
      EXPECT_EQ(outcome, AuthOutcome::ok);
      EXPECT_EQ(who, signer);
    }
  }
}

// A pairing through the handlers, on a host that keeps its clients in `state`.
struct PairingHost {
  // Members are built in the order declared, and the order matters: the state needs the
  // directory's path, and the window needs the code and the fingerprint.
  TempDir dir;
  HostState state{HostSecret{Bytes(32, 7)}, ClientRegistry(dir.path(), {})};
  svc_file::MintedPairingCode code = *svc_file::mint_pairing_code();
  const svc_file::PairingFingerprint fp = toolkit::sha256(std::string_view("cert"));
  // The window starts with a credential holding the host's own secret. The constructor body then
  // arranges for a paired client to be issued one of its own.
  std::shared_ptr<svc_file::PairingWindow> window = std::make_shared<svc_file::PairingWindow>(
      *svc_file::build_credential("127.0.0.1:7345", fp, Bytes(32, 7)), fp, code.code, kNow);

  PairingHost() { issue_client_credentials(state, *window, "127.0.0.1:7345", fp); }

  // The hello and the confirm with `extra` fields; the opened credential on success.
  std::pair<PairingAnswer, std::optional<std::string>> pair(const nlohmann::json& extra) {
    // Plays the client's side: start from the code's text, send the hello, finish with the host's
    // message, then confirm. Each step needs the result of the one before.
    auto side = client::PairingSideB::start(*client::parse_pairing_code(code.text));
    auto hello = handle_pairing(
        *window, kPairHelloPath,
        nlohmann::json{{"client_msg", toolkit::to_hex(side->message())}}.dump(), kNow);
    auto body = nlohmann::json::parse(body_text(hello.response));
    // Both sides use the same fingerprint here, as the window was built with it too.
    auto confirmation = side->finish(*toolkit::from_hex(body["host_msg"].get<std::string>()), fp);
    nlohmann::json request = {{"session_id", body["session_id"]},
                              {"client_confirmation", toolkit::to_hex(*confirmation)}};
    // Merged last, so an extra field would replace one of the same name.
    request.update(extra);
    auto confirmed = handle_pairing(*window, kPairConfirmPath, request.dump(), kNow);
    // A refusal carries no sealed bundle to open, so only the answer goes back.
    if (confirmed.response.status != 200) return {std::move(confirmed), std::nullopt};
    auto reply = nlohmann::json::parse(body_text(confirmed.response));
    auto opened = side->open(*toolkit::from_hex(reply["host_confirmation"].get<std::string>()),
                             *toolkit::from_hex(reply["sealed_bundle"].get<std::string>()));
    return {std::move(confirmed), opened ? std::optional(*opened) : std::nullopt};
  }
};

TEST(ClientsTest, APairedClientGetsASecretOfItsOwnUnderItsName) {
  PairingHost host;
  // Names the host cannot keep are refused before the window's lock; the window stays open.
  for (std::string_view bad : {R"("")", R"("a\nb")", R"(5)"}) {
    SCOPED_TRACE(bad);
    // The value is parsed as JSON first, so the rows give an empty string, a string with a real
    // newline and a number.
    auto [answer, opened] = host.pair({{"device_name", nlohmann::json::parse(bad)}});
    EXPECT_EQ(answer.response.status, 400);
    EXPECT_FALSE(opened);
  }
  // A refused name does not count as a failed attempt, and the same code can still pair below.
  EXPECT_EQ(host.window->failures(), 0u);

  auto [answer, opened] = host.pair({{"device_name", "ann's laptop"}});
  ASSERT_EQ(answer.response.status, 200) << body_text(answer.response);
  ASSERT_TRUE(opened);
  auto credential = client::decode_credential(*opened);
  ASSERT_TRUE(credential) << credential.error();
  EXPECT_EQ(credential->address, "127.0.0.1:7345");
  // The client must not be handed the host's own secret, which is 32 bytes of 7.
  EXPECT_NE(credential->secret, Bytes(32, 7));

  const auto listed = host.state.clients.list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "ann's laptop");
  EXPECT_EQ(host.window->paired_client(), listed[0].id8);
  // One successful pairing uses up the code, even though no time has passed.
  EXPECT_EQ(host.window->ended(kNow), svc_file::PairingRefusal::already_used);
  // The keys in force already know the new client.
  NonceCache nonces;
  std::string who;
  // Signs with the secret taken from the opened bundle, which ties together what the client
  // received, what the registry lists and what the host now accepts.
  EXPECT_EQ(verify_request(sign(credential->secret, "n1"), "GET", "/health",
                           toolkit::sha256(std::string_view()), *host.state.signing_keys(), kNow,
                           nonces, &who),
            AuthOutcome::ok);
  EXPECT_EQ(who, listed[0].id8);
}

}  // namespace
}  // namespace orrelwick::host
