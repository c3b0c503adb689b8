/*
 * Keeps the paired clients' records as one private JSON file per client, named by its id, and
 * mirrors them in memory for the running host. Free functions read, check, store and delete the
 * files; ClientRegistry calls them and keeps its own copy in step. Its store_lock_ is held across
 * a whole disk operation and lock_ only around the in-memory records, always taken in that order,
 * so listing clients does not wait for the disk. Last-seen times gather in unflushed_ and reach
 * the files later through write_last_seen, which must not overwrite or bring back a record that
 * was edited or deleted meanwhile.
 */
#include "apps/host-http/src/clients.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "apps/host-http/src/identity.h"
#include "apps/host-http/src/json_request.h"
#include "apps/host-http/src/response.h"
#include "toolkit/src/audit_emit.h"
#include "toolkit/src/digest.h"
#include "toolkit/src/fs.h"
#include "toolkit/src/hex.h"
#include "toolkit/src/os_error.h"
#include "toolkit/src/text.h"
#include "toolkit/src/uuid.h"

namespace orrelwick::host {

namespace fs = std::filesystem;
using toolkit::OsError;

namespace {

constexpr std::size_t kClientSecretBytes = 32;
// Both ways of reading a record stop at this size, so a huge file in the directory is refused
// instead of loaded.
constexpr std::size_t kMaxRecordBytes = 4096;

// The record file: {"id":…,"name":…,"secret":hex,"created":n,"last_seen":n}.
struct RecordFields {
  static constexpr std::string_view kJsonName = "ClientRecord";
  // The order here is the order of `values` in from_json_fields, which picks them by index; move
  // an entry in one and the other must follow.
  static constexpr JsonField kJsonFields[] = {{"id", JsonFieldType::string},
                                              {"name", JsonFieldType::string},
                                              {"secret", JsonFieldType::string},
                                              {"created", JsonFieldType::int64},
                                              {"last_seen", JsonFieldType::int64}};
  static RecordFields from_json_fields(std::vector<JsonValue>& values) {
    return RecordFields{take_string(values[0]), take_string(values[1]), take_string(values[2]),
                        std::get<std::int64_t>(values[3]), std::get<std::int64_t>(values[4])};
  }
  std::string id;
  std::string name;
  std::string secret;
  std::int64_t created = 0;
  std::int64_t last_seen = 0;
};

// Writes the same five keys that RecordFields reads back, with the secret in hexadecimal, so a
// stored record passes through parse_record unchanged.
std::string record_text(const ClientRecord& record) {
  Json body = Json::object();
  body["id"] = record.id;
  body["name"] = record.name;
  body["secret"] = toolkit::to_hex(record.secret);
  body["created"] = record.created;
  body["last_seen"] = record.last_seen;
  // Every value is a checked text or a number, so the record always serialises.
  return to_compact_json(body).value_or("{}");
}

// O_NOFOLLOW makes a symbolic link at the path an error rather than a way to read some other file.
Result<std::string, std::string> read_record_file(const fs::path& path) {
  auto text = toolkit::read_file(path, kMaxRecordBytes, O_NOFOLLOW);
  if (!text && text.error().too_large()) return unexpected(std::string("the file is too large"));
  if (!text) return unexpected(text.error().display());
  return std::move(*text);
}

// A record file as read at one moment: which file it was and what it held.
struct RecordFile {
  dev_t device = 0;
  ino_t inode = 0;
  std::string text;

  // Device and inode together identify a file, but an edit in place keeps both, which is why
  // write_last_seen compares the text as well.
  bool same_file(const RecordFile& other) const {
    return device == other.device && inode == other.inode;
  }
};

// The plain file at `name` in the clients directory; ENOENT when nothing is there, EINVAL
// for anything that is not a private file of this account (the loader names those).
Result<RecordFile, int> read_record_at(int dir_fd, const std::string& name) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer. A symbolic link fails
  // with ELOOP, which is reported as EINVAL like any other unsuitable file.
  const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return unexpected(errno == ELOOP ? EINVAL : errno);
  const toolkit::UniqueFd open(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return unexpected(errno);
  // The checks run on the open descriptor, not on the name, so the file that is judged is the one
  // that is read even if the name is replaced in between.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0)
    return unexpected(EINVAL);
  auto text = toolkit::read_fd(fd, kMaxRecordBytes);
  // An error without an operating system code is passed on as EFBIG, since callers here only get a
  // number.
  if (!text) return unexpected(text.error().os ? text.error().os->code : EFBIG);
  return RecordFile{st.st_dev, st.st_ino, std::move(*text)};
}

Result<ClientRecord, std::string> parse_record(std::string_view text, std::string_view file_name) {
  auto fields = decode_json_request<RecordFields>(text);
  if (!fields) return unexpected(fields.error().message);
  // The id doubles as the file name when a record is stored or deleted, so it has to be a UUID and
  // equal to the name it was found under; a copy of a record under a second name is refused.
  if (!toolkit::parse_uuid(fields->id) || fields->id != file_name) {
    return unexpected(std::string("its id does not match its file name"));
  }
  if (auto problem = device_name_problem(fields->name)) {
    return unexpected("its name " + *problem);
  }
  auto secret = toolkit::from_hex(fields->secret);
  if (!secret || secret->size() < kMinSecretBytes) {
    return unexpected(std::string("its secret is not at least 16 bytes of hexadecimal"));
  }
  return ClientRecord{std::move(fields->id), std::move(fields->name), std::move(*secret),
                      fields->created, fields->last_seen};
}

bool name_taken(std::span<const ClientRecord> records, std::string_view name) {
  return std::any_of(records.begin(), records.end(),
                     [&](const ClientRecord& r) { return r.name == name; });
}

}  // namespace

// Computed from the id each time and not stored in the record; the registry uses it as the key of
// unflushed_.
std::string client_id8(std::string_view id) { return toolkit::hash8(id); }

// Reads the record, writes a copy with the new time beside it, then exchanges the two names and
// checks what came out. `gone` means the record no longer exists, `changed` that someone else
// altered it; in neither case does the new time stay in place.
LastSeenWrite write_last_seen(const fs::path& state_dir, std::string_view id,
                              std::int64_t last_seen, const std::function<void()>& before_swap) {
  auto dir = toolkit::open_fd(clients_directory(state_dir), O_RDONLY | O_DIRECTORY);
  if (!dir) return dir.error().code == ENOENT ? LastSeenWrite::gone : LastSeenWrite::failed;
  const int dir_fd = dir->get();
  const std::string name(id);
  auto before = read_record_at(dir_fd, name);
  if (!before) return before.error() == ENOENT ? LastSeenWrite::gone : LastSeenWrite::failed;
  auto record = parse_record(before->text, name);
  if (!record) return LastSeenWrite::failed;  // the next look at the files reports it
  // The time never moves backwards: with 200 on disk and 150 asked for, the file is left alone and
  // the call still counts as written.
  if (record->last_seen >= last_seen) return LastSeenWrite::written;
  record->last_seen = last_seen;

  // The record as it is on disk with the new time, written beside it and flushed.
  toolkit::TemporaryName temporary(dir_fd,
                                   fmt::format(".{}.tmp-{}", name, toolkit::uuid_v4_text()));
  // Identity of the file written below, needed later to tell it from one that somebody else put
  // under the temporary name.
  struct stat ours {};
  {
    const int fd = ::openat(dir_fd, temporary.name().c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      // The open failed, so nothing under that name was created by this call and the cleanup must
      // leave it alone.
      temporary.keep();
      return LastSeenWrite::failed;
    }
    const toolkit::UniqueFd open(fd);
    // Flushed before any rename, so that a crash cannot leave the record's name on a file whose
    // contents never reached the disk.
    if (!toolkit::write_all(fd, record_text(*record)) || !toolkit::fsync_fd(fd) ||
        ::fstat(fd, &ours) != 0) {
      return LastSeenWrite::failed;
    }
  }
  // Runs in the gap between reading the record and swapping it, the moment at which an outside
  // edit or deletion has to be noticed.
  if (before_swap) before_swap();

  // Swapped with the record in one step, which fails when the record is gone; then the file
  // swapped out must be the one read, or it goes back.
  if (::renameat2(dir_fd, temporary.name().c_str(), dir_fd, name.c_str(), RENAME_EXCHANGE) != 0) {
    // The exchange needs both names to exist. A plain rename would succeed here and bring a
    // deleted record back.
    if (errno == ENOENT) return LastSeenWrite::gone;
    if (errno != EINVAL && errno != ENOSYS) return LastSeenWrite::failed;
    // A file system that cannot swap gets a second look, then the replacing rename.
    auto again = read_record_at(dir_fd, name);
    if (!again) return again.error() == ENOENT ? LastSeenWrite::gone : LastSeenWrite::failed;
    if (!again->same_file(*before) || again->text != before->text) return LastSeenWrite::changed;
    if (::renameat(dir_fd, temporary.name().c_str(), dir_fd, name.c_str()) != 0)
      return LastSeenWrite::failed;
    // The rename used up the temporary name, so there is nothing left to clean away.
    temporary.keep();
    (void)toolkit::fsync_fd(dir_fd);
    return LastSeenWrite::written;
  }
  auto swapped_out = read_record_at(dir_fd, temporary.name());
  // Both tests are needed: the identity catches a file that was replaced, the text catches one
  // that was edited in place.
  if (swapped_out && swapped_out->same_file(*before) && swapped_out->text == before->text) {
    temporary.remove();  // the old record, under the temporary name now
    (void)toolkit::fsync_fd(dir_fd);
    return LastSeenWrite::written;
  }
  // Changed by hand since it was read: the hand's file goes back to its name.
  if (::renameat2(dir_fd, temporary.name().c_str(), dir_fd, name.c_str(), RENAME_EXCHANGE) == 0) {
    struct stat now {};
    // After swapping back, the temporary name should hold the file written above. It is removed
    // only if device and inode prove that.
    const bool ours_back =
        ::fstatat(dir_fd, temporary.name().c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        now.st_dev == ours.st_dev && now.st_ino == ours.st_ino;
    if (ours_back) {
      temporary.remove();
    } else {
      temporary.keep();  // changed yet again: what is there is not ours to remove
    }
  } else {
    temporary.keep();  // the hand's file stays under the temporary name, not lost
  }
  (void)toolkit::fsync_fd(dir_fd);
  return LastSeenWrite::changed;
}

// Leaves the full id and the secret out, so the result can be shown in reports.
ClientSummary summary_of(const ClientRecord& record) {
  return ClientSummary{client_id8(record.id), record.name, record.created, record.last_seen};
}

// Returns the end of a sentence, such as "must not hold control characters", which the caller puts
// after its own subject; nullopt means the name is fine. Length is counted in code points, so "é"
// is one character although it takes two bytes.
std::optional<std::string> device_name_problem(std::string_view name) {
  const auto decoded = toolkit::decode_utf8(name);
  if (!decoded) return "is not valid UTF-8";
  if (decoded->empty() || decoded->size() > kMaxDeviceNameChars) {
    return fmt::format("must be 1 to {} characters", kMaxDeviceNameChars);
  }
  for (char32_t c : *decoded) {
    // Covers the C0 and C1 controls, DEL, and the Unicode line and paragraph separators, any of
    // which could break up a line of output. U+00E9 lies above 0x9f and passes.
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029) {
      return "must not hold control characters";
    }
  }
  return std::nullopt;
}

fs::path clients_directory(const fs::path& state_dir) { return state_dir / kClientsDirectory; }

// All or nothing: one unsuitable entry fails the whole load with a message naming it, so a client
// is not dropped silently. A directory that does not exist yet is simply an empty list.
Result<std::vector<ClientRecord>, std::string> load_client_records(const fs::path& state_dir) {
  const fs::path dir = clients_directory(state_dir);
  struct stat st {};
  // lstat does not follow links, so a symbolic link in place of the directory fails the S_ISDIR
  // test below.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::vector<ClientRecord>{};
    return unexpected(
        fmt::format("could not stat {}: {}", dir.string(), OsError::last().display()));
  }
  // Only write access for group and other matters here: mode 755 passes, while 775 leaves 0020
  // under the mask and is refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0022) != 0) {
    return unexpected(fmt::format(
        "the clients directory {} is not a directory of this account that only it may write "
        "(mode {:o}); a record planted there would let another machine in. Check every file in "
        "it, then make it mode 700 and owned by this account.",
        dir.string(), static_cast<unsigned>(st.st_mode & 0777)));
  }

  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), ::closedir);
  if (!listing) {
    return unexpected(
        fmt::format("could not read {}: {}", dir.string(), OsError::last().display()));
  }
  std::vector<ClientRecord> records;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    // Dot names are "." and "..", and the temporary files of an interrupted write.
    if (name.starts_with('.')) continue;
    const fs::path path = dir / name;
    struct stat file {};
    if (::lstat(path.c_str(), &file) != 0) {
      return unexpected(
          fmt::format("could not stat {}: {}", path.string(), OsError::last().display()));
    }
    if (!S_ISREG(file.st_mode) || file.st_uid != ::geteuid()) {
      return unexpected(fmt::format(
          "the client record {} is not a plain file of this account; remove it", path.string()));
    }
    // Stricter than for the directory, because the file holds the secret: 0640 & 0077 is 0040, so
    // even group read is refused.
    if ((file.st_mode & 0077) != 0) {
      return unexpected(fmt::format(
          "the client record {} is mode {:o}; it must not be readable by group or other. Its "
          "secret has been exposed to other accounts on this machine — delete the file and pair "
          "that client again, rather than only tightening the mode.",
          path.string(), static_cast<unsigned>(file.st_mode & 0777)));
    }
    auto text = read_record_file(path);
    if (!text) {
      return unexpected(fmt::format("could not read {}: {}", path.string(), text.error()));
    }
    // `name` points into the directory entry, which the next readdir may overwrite, so it is used
    // before the loop goes round.
    auto record = parse_record(*text, name);
    if (!record) {
      return unexpected(
          fmt::format("the client record {} is unusable: {}", path.string(), record.error()));
    }
    records.push_back(std::move(*record));
  }
  // readdir gives no particular order; reload_from_disk relies on this one when it compares the
  // lists pairwise.
  std::sort(records.begin(), records.end(),
            [](const ClientRecord& a, const ClientRecord& b) { return a.id < b.id; });
  return records;
}

Result<void, std::string> store_client_record(const fs::path& state_dir,
                                              const ClientRecord& record) {
  const fs::path dir = clients_directory(state_dir);
  if (::mkdir(dir.c_str(), 0700) == 0) {
    // A new directory's entry lives in its parent, so the parent is flushed, and only when the
    // directory was created just now.
    if (auto synced = toolkit::fsync_directory(state_dir); !synced) {
      return unexpected(fmt::format("could not flush {} to disk: {}", state_dir.string(),
                                    synced.error().display()));
    }
  } else if (errno != EEXIST) {
    return unexpected(
        fmt::format("could not create {}: {}", dir.string(), OsError::last().display()));
  }
  const std::string text = record_text(record);
  return replace_private_file(
      dir / record.id, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Result<void, std::string> delete_client_record(const fs::path& state_dir, std::string_view id) {
  const fs::path dir = clients_directory(state_dir);
  const fs::path path = dir / std::string(id);
  // A file that is already gone counts as deleted, so revoking a client whose record was removed
  // by hand still works.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return unexpected(
        fmt::format("could not delete {}: {}", path.string(), OsError::last().display()));
  }
  if (auto synced = toolkit::fsync_directory(dir); !synced) {
    return unexpected(
        fmt::format("could not flush {} to disk: {}", dir.string(), synced.error().display()));
  }
  return {};
}

// Returns an index into `records`. An id8 match wins at once, even over names collected earlier,
// and ignores case; a name must match exactly and belong to one client only, otherwise the error
// lists the id8s to choose from.
Result<std::size_t, std::string> find_client(std::span<const ClientRecord> records,
                                             std::string_view which) {
  std::string lowered(which);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::vector<std::size_t> named;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (client_id8(records[i].id) == lowered) return i;
    if (records[i].name == which) named.push_back(i);
  }
  if (named.size() == 1) return named.front();
  if (named.empty()) {
    return unexpected(fmt::format("no paired client has the id8 or name `{}`", which));
  }
  std::string ids;
  for (std::size_t i : named) ids += (ids.empty() ? "" : ", ") + client_id8(records[i].id);
  return unexpected(
      fmt::format("{} clients are named `{}`; name one by its id8: {}", named.size(), which, ids));
}

ClientRecord mint_client_record(std::span<const ClientRecord> existing,
                                std::optional<std::string> name, std::int64_t now) {
  std::set<std::string> id8s;
  for (const ClientRecord& r : existing) id8s.insert(client_id8(r.id));
  ClientRecord record;
  // Draws again until the id8 is unused as well, since find_client and the last-seen times tell
  // clients apart by it.
  do {
    record.id = toolkit::uuid_v7_text();
  } while (id8s.contains(client_id8(record.id)));
  record.secret = toolkit::SecretBytes(kClientSecretBytes);
  if (!toolkit::random_bytes(record.secret)) std::abort();  // no safe secret to hand out
  if (name) {
    record.name = std::move(*name);
  } else {
    // Takes the lowest free number: with "client 1" and "client 3" present, the new one is "client
    // 2". A name given by the caller is not tested for duplicates.
    for (std::size_t n = 1;; ++n) {
      record.name = fmt::format("client {}", n);
      if (!name_taken(existing, record.name)) break;
    }
  }
  record.created = now;
  return record;
}

ClientRegistry::ClientRegistry(fs::path state_dir, std::vector<ClientRecord> records)
    : state_dir_(std::move(state_dir)), records_(std::move(records)) {}

// The locks are not moved; the new object starts with its own. None is taken on `other`, so no
// other thread may be using it during the move.
ClientRegistry::ClientRegistry(ClientRegistry&& other) noexcept
    : state_dir_(std::move(other.state_dir_)),
      records_(std::move(other.records_)),
      unflushed_(std::move(other.unflushed_)),
      last_flush_(other.last_flush_) {}

Result<ClientRecord, std::string> ClientRegistry::pair(std::optional<std::string> name,
                                                       std::int64_t now) {
  std::lock_guard store(store_lock_);
  if (!state_dir_) return unexpected(std::string("this host keeps no client records"));
  // lock_ is held only while the record is made. store_lock_ stays held, so no other pairing can
  // pick the same id8 or default name before this one is added.
  ClientRecord record = [&] {
    std::lock_guard hold(lock_);
    return mint_client_record(records_, std::move(name), now);
  }();
  // Disk first: if storing fails, the client is not added to memory.
  if (auto stored = store_client_record(*state_dir_, record); !stored) {
    return unexpected(stored.error());
  }
  std::lock_guard hold(lock_);
  records_.push_back(record);
  return record;
}

Result<ClientSummary, std::string> ClientRegistry::revoke(std::string_view which) {
  std::lock_guard store(store_lock_);
  ClientRecord record;
  {
    std::lock_guard hold(lock_);
    auto found = find_client(records_, which);
    if (!found) return unexpected(found.error());
    // Copied, because the reference into records_ would not be protected once lock_ is released
    // for the deletion.
    record = records_[*found];
  }
  if (state_dir_) {
    // A failed deletion leaves the client in memory too and reports the error; otherwise it would
    // seem revoked and return at the next load.
    if (auto deleted = delete_client_record(*state_dir_, record.id); !deleted) {
      return unexpected(deleted.error());
    }
  }
  std::lock_guard hold(lock_);
  std::erase_if(records_, [&](const ClientRecord& r) { return r.id == record.id; });
  unflushed_.erase(client_id8(record.id));
  return summary_of(record);
}

// Takes the full id, not an id8 or name, and drops the client from memory even when its file could
// not be deleted.
void ClientRegistry::forget(std::string_view id) {
  std::lock_guard store(store_lock_);
  if (state_dir_) (void)delete_client_record(*state_dir_, id);
  std::lock_guard hold(lock_);
  std::erase_if(records_, [&](const ClientRecord& r) { return r.id == id; });
}

// Returns true when the set of clients in memory was replaced. On a load error the records in
// memory stay as they were.
Result<bool, std::string> ClientRegistry::reload_from_disk() {
  // Under the store lock no pairing or revocation is half done.
  std::lock_guard store(store_lock_);
  if (!state_dir_) return false;
  auto records = load_client_records(*state_dir_);
  if (!records) return unexpected(records.error());
  std::lock_guard hold(lock_);
  // last_seen is left out, so the host's own flushes do not look like a change to the clients.
  const auto same = [](const ClientRecord& a, const ClientRecord& b) {
    return a.id == b.id && a.secret == b.secret && a.name == b.name;
  };
  // pair() appends at the end, so the list is brought into the loader's order before the two are
  // compared side by side.
  std::sort(records_.begin(), records_.end(),
            [](const ClientRecord& a, const ClientRecord& b) { return a.id < b.id; });
  if (std::equal(records->begin(), records->end(), records_.begin(), records_.end(), same)) {
    return false;
  }
  records_ = std::move(*records);
  // Has to follow the assignment, since index_of_id8 searches records_; times of clients that are
  // no longer there are dropped.
  std::erase_if(unflushed_, [&](const auto& seen) { return !index_of_id8(seen.first); });
  return true;
}

std::vector<ClientSummary> ClientRegistry::list() const {
  std::lock_guard hold(lock_);
  std::vector<ClientSummary> out;
  for (const ClientRecord& record : records_) {
    ClientSummary summary = summary_of(record);
    if (auto seen = unflushed_.find(summary.id8); seen != unflushed_.end()) {
      // A time not yet written to disk takes the place of the stored one, so the list is current
      // between flushes.
      summary.last_seen = seen->second;
    }
    out.push_back(std::move(summary));
  }
  return out;
}

std::vector<ClientRegistry::Key> ClientRegistry::keys() const {
  std::lock_guard hold(lock_);
  std::vector<Key> out;
  out.reserve(records_.size());
  for (const ClientRecord& record : records_) out.push_back({client_id8(record.id), record.secret});
  return out;
}

// Takes no lock itself; the caller must hold lock_ for as long as it uses the index.
std::optional<std::size_t> ClientRegistry::index_of_id8(std::string_view id8) const {
  for (std::size_t i = 0; i < records_.size(); ++i) {
    if (client_id8(records_[i].id) == id8) return i;
  }
  return std::nullopt;
}

// Touches memory only. Reports may arrive out of order, so the later time stays: 120 followed by
// 100 leaves 120.
void ClientRegistry::seen(std::string_view id8, std::int64_t now) {
  std::lock_guard hold(lock_);
  auto [at, inserted] = unflushed_.try_emplace(std::string(id8), now);
  if (!inserted) at->second = std::max(at->second, now);
}

// Collects the due records under lock_, then writes them with only store_lock_ held, so seen() and
// list() are not held up by the disk. Without `force`, a call too soon after the previous flush
// does nothing.
void ClientRegistry::flush_last_seen(std::int64_t now, bool force) {
  std::lock_guard store(store_lock_);
  std::vector<ClientRecord> due;
  {
    std::lock_guard hold(lock_);
    if (!state_dir_ || unflushed_.empty()) return;
    if (!force && now - last_flush_ < kLastSeenFlushSeconds) return;
    // Set before the writes, so times that fail to be written also wait out the interval unless
    // the next call is forced.
    last_flush_ = now;
    for (auto& [id8, seen] : unflushed_) {
      if (auto at = index_of_id8(id8)) {
        records_[*at].last_seen = std::max(records_[*at].last_seen, seen);
        due.push_back(records_[*at]);
      }
    }
    // Times reported while the files are being written land in the emptied map and wait for the
    // next flush.
    unflushed_.clear();
  }
  // Revocations wait for the store lock, so no record written here has been revoked; one
  // deleted by hand is not written back (the host drops it at its next look at the files),
  // and one changed by hand meanwhile gets the time at the next write.
  for (const ClientRecord& record : due) {
    const LastSeenWrite wrote = write_last_seen(*state_dir_, record.id, record.last_seen);
    // Puts the time back for a later flush. seen() takes lock_, which is free at this point, and
    // keeps any later time that arrived meanwhile. A record that is gone is not queued again.
    if (wrote == LastSeenWrite::changed || wrote == LastSeenWrite::failed)
      seen(client_id8(record.id), record.last_seen);
  }
}

}  // namespace orrelwick::host
