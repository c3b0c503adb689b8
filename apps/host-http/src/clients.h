// The paired clients: one record per client that paired by code, each with its own secret,
// kept as one 0600 file per client in the 0700 directory `clients` of the state directory
// (written whole or not at all). A client is named on the console and in the audit trail by
// its id8 (hash8 of its id) and by its name. The time a client was last seen is kept in
// memory and written to its record at most once a minute, so requests never wait for a disk.
// ClientRegistry is the host's copy under its own two locks (the clients locks), taken
// after the pairing window's lock and never with any other; reading the records and acting
// on them directly serves the command-line modes when no host is running.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/src/result.h"
#include "toolkit/src/secret_bytes.h"

namespace orrelwick::host {

inline constexpr std::string_view kClientsDirectory = "clients";
inline constexpr std::size_t kMaxDeviceNameChars = 64;
inline constexpr std::int64_t kLastSeenFlushSeconds = 60;

struct ClientRecord {
  std::string id;  // UUIDv7 text
  std::string name;
  toolkit::SecretBytes secret;  // 32 bytes
  std::int64_t created = 0;     // Unix seconds
  std::int64_t last_seen = 0;   // Unix seconds; 0 when never seen
};

// What may be shown of a client: never its secret.
struct ClientSummary {
  std::string id8;
  std::string name;
  std::int64_t created = 0;
  std::int64_t last_seen = 0;
};

// hash8 of the id: the short name of a client in listings, the trail and --revoke.
std::string client_id8(std::string_view id);
ClientSummary summary_of(const ClientRecord& record);

// Why a device name cannot be used, or nothing: 1 to 64 characters of valid UTF-8 with no
// control characters.
std::optional<std::string> device_name_problem(std::string_view name);

std::filesystem::path clients_directory(const std::filesystem::path& state_dir);

// Every record in the directory (none when it does not exist). A directory that another
// account may write to, a record another account may read, or a damaged record is refused
// with a message naming it, because a planted record would be a key to this host.
Result<std::vector<ClientRecord>, std::string> load_client_records(
    const std::filesystem::path& state_dir);
// Creates the directory (0700) when missing and writes the record atomically.
Result<void, std::string> store_client_record(const std::filesystem::path& state_dir,
                                              const ClientRecord& record);
Result<void, std::string> delete_client_record(const std::filesystem::path& state_dir,
                                               std::string_view id);

// Puts a last-seen time into a client's record as the record now is on disk (its other
// fields as they are there), never over a record removed or changed by hand meanwhile: the
// new record is written beside it and swapped in by the kernel's exchanging rename, which
// fails when the record is gone; the file swapped out must be the one read (same file, same
// bytes), or it is swapped back. `before_swap` runs just before the swap (tests change the
// files there). A time not newer than the record's is already written.
enum class LastSeenWrite {
  written,
  gone,     // no record: nothing was written
  changed,  // changed by hand while being written: left as the hand made it
  failed,   // not written (a file error, or a record the loader would refuse)
};
LastSeenWrite write_last_seen(const std::filesystem::path& state_dir, std::string_view id,
                              std::int64_t last_seen,
                              const std::function<void()>& before_swap = {});

// The one record whose id8 or name is `which` (an id8 is matched in either case), or why
// there is none: no such client, or a name that several clients share.
Result<std::size_t, std::string> find_client(std::span<const ClientRecord> records,
                                             std::string_view which);

// A fresh record: a UUIDv7 id, 32 random secret bytes, the name or "client N" (the smallest
// N not yet taken), and an id8 no other record has.
ClientRecord mint_client_record(std::span<const ClientRecord> existing,
                                std::optional<std::string> name, std::int64_t now);

class ClientRegistry {
 public:
  // Without a state directory nothing can be stored, so pairing a client fails (tests).
  ClientRegistry() = default;
  ClientRegistry(std::filesystem::path state_dir, std::vector<ClientRecord> records);
  // Moves the records of a registry that no other thread uses yet.
  ClientRegistry(ClientRegistry&& other) noexcept;

  // Mints and stores a new client; its record is on disk before this returns.
  Result<ClientRecord, std::string> pair(std::optional<std::string> name, std::int64_t now);
  // Deletes the record named by id8 or name, on disk first.
  Result<ClientSummary, std::string> revoke(std::string_view which);
  // Removes a record just paired whose credential never reached the client.
  void forget(std::string_view id);

  std::vector<ClientSummary> list() const;
  // (id8, secret) of every client, for the signing keys.
  struct Key {
    std::string id8;
    toolkit::SecretBytes secret;
  };
  std::vector<Key> keys() const;

  // Takes the records as they now are on disk (changed by hand, or by a mode that ran while
  // this host had no control socket); last-seen times noted for them are kept. True when
  // the clients or their secrets changed; a directory that cannot be read changes nothing.
  Result<bool, std::string> reload_from_disk();

  // Notes a request signed by the client; cheap, in memory only.
  void seen(std::string_view id8, std::int64_t now);
  // Writes the last-seen times noted since the last write, when a minute has passed since
  // then (or always with `force`). A record that cannot be written keeps its time for the
  // next attempt.
  void flush_last_seen(std::int64_t now, bool force = false);

 private:
  std::optional<std::size_t> index_of_id8(std::string_view id8) const;  // lock held

  // File changes (pair, revoke, flush) are made one at a time under the store lock, which
  // is taken before lock_; lock_ guards the memory and is held for no file operation.
  std::mutex store_lock_;
  mutable std::mutex lock_;
  std::optional<std::filesystem::path> state_dir_;
  std::vector<ClientRecord> records_;
  std::map<std::string, std::int64_t, std::less<>> unflushed_;  // id8 -> last seen
  std::int64_t last_flush_ = 0;
};

}  // namespace orrelwick::host
