#include "client/tool/tree_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "client/src/signer.h"
#include "client/tool/cli.h"
#include "client/tool/progress.h"
#include "toolkit/src/fs.h"
#include "toolkit/src/json.h"
#include "toolkit/src/os_error.h"

namespace orrelwick::client::tool {

namespace fs = std::filesystem;

namespace {

Failure local_failure(std::string message) {
  return Failure{ExitCode::local_file, std::move(message)};
}

std::string plural(std::size_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

// The host's own files at the top of a destination: its identity and its space reserve.
// A tree copied out of a whole store and stored back, here or on another host, would
// replace them, so a tree copy leaves them out; put, get and rm of the one key reach them.
constexpr std::string_view kHostOwnKeys[] = {".orrelwick-backup-destination.json",
                                             ".orrelwick-backup-reserve"};

bool host_own_key(std::string_view key) {
  return std::find(std::begin(kHostOwnKeys), std::end(kHostOwnKeys), key) != std::end(kHostOwnKeys);
}

// The closing line's note on the host's files a tree copy left out, or nothing.
std::string left_out_note(const std::vector<std::string>& keys) {
  if (keys.empty()) return "";
  std::string note = "; left out the host's own ";
  for (std::size_t i = 0; i < keys.size(); ++i) note += (i == 0 ? "" : " and ") + keys[i];
  return note;
}

// What the workers share: the next job to take, the bytes moved, and the first failure,
// which stops every worker before its next job.
struct Pool {
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> finished{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> connections{0};
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::optional<Failure> failure;

  void fail(Failure f) {
    std::lock_guard lock(mutex);
    if (!failure) failure = std::move(f);
    stop = true;
  }
};

// Runs job(client, index) for every index below count on up to kMaxParallelTransfers
// threads, each with its own keep-alive client; the meter follows the bytes on this thread.
template <typename Job>
void run_jobs(const HostClient& client, std::size_t count, ProgressMeter& meter, Pool& pool,
              Job job) {
  const std::size_t workers = std::min(count, kMaxParallelTransfers);
  std::size_t running = workers;  // under `ended`
  std::mutex ended;
  std::condition_variable all_ended;
  std::vector<std::thread> threads;
  for (std::size_t w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      HostClient own = client.sibling();
      own.set_keep_alive(true);
      while (!pool.stop) {
        const std::size_t index = pool.next++;
        if (index >= count) break;
        if (auto done = job(own, index); !done) {
          pool.fail(done.error());
          break;
        }
        ++pool.finished;
      }
      pool.connections += own.connections_opened();
      std::lock_guard lock(ended);
      if (--running == 0) all_ended.notify_one();
    });
  }
  // The bar is redrawn here, on this thread only, while the workers run.
  for (std::unique_lock lock(ended);
       !all_ended.wait_for(lock, std::chrono::milliseconds(100), [&] { return running == 0; });) {
    meter.advance(pool.bytes - std::min<std::uint64_t>(pool.bytes, meter.done()));
  }
  for (auto& t : threads) t.join();
  meter.advance(pool.bytes - std::min<std::uint64_t>(pool.bytes, meter.done()));
}

// How a tree copy ends: the first failure of its transfers, told with how far it came
// ("put -r stopped after storing 3 of 10 files: ..."); else a failure of its own last step;
// else its closing line on standard error, unless quiet.
struct TreeEnd {
  std::string stopped_after;       // "put -r stopped after storing"
  std::string all;                 // "10 files"
  std::optional<Failure> failure;  // of the copy's last step (the restore's flush)
  std::string line;
};

Outcome end_tree_copy(const Pool& pool, ProgressMeter& meter, TreeEnd end,
                      const TransferOptions& options, const Io& io) {
  if (pool.failure) {
    meter.abandon();
    Failure failure = *pool.failure;
    failure.message = end.stopped_after + " " + std::to_string(pool.finished) + " of " + end.all +
                      ": " + failure.message;
    return unexpected(std::move(failure));
  }
  if (end.failure) {
    meter.abandon();
    return unexpected(std::move(*end.failure));
  }
  meter.finish();
  if (options.quiet) return {};
  return write_out(io.err, end.line + "\n", "standard error");
}

struct LocalFile {
  fs::path path;
  std::string key;
  std::uint64_t size = 0;
};

// Opens (creating where missing) the directories `segments` names below root, one at a time
// and without following a symbolic link, so that nothing below root can lead outside it.
Result<toolkit::UniqueFd, Failure> open_parent(int root, std::span<const std::string> segments,
                                               const fs::path& root_name) {
  toolkit::UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!current) {
    return unexpected(local_failure("could not open " + root_name.string() + ": " +
                                    toolkit::OsError::last().display()));
  }
  fs::path shown = root_name;
  for (const auto& segment : segments) {
    shown /= segment;
    if (::mkdirat(current.get(), segment.c_str(), 0777) != 0 && errno != EEXIST) {
      return unexpected(local_failure("could not create the directory " + shown.string() + ": " +
                                      toolkit::OsError::last().display()));
    }
    toolkit::UniqueFd next(
        ::openat(current.get(), segment.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      const int error = errno;
      if (error == ELOOP || error == ENOTDIR) {
        return unexpected(local_failure(shown.string() +
                                        " is in the way: it is not a directory (a file or a "
                                        "symbolic link), so nothing is written below it"));
      }
      return unexpected(local_failure("could not open the directory " + shown.string() + ": " +
                                      toolkit::OsError::from_code(error).display()));
    }
    current = std::move(next);
  }
  return current;
}

// Fetches one object into a temporary file beside its target and renames it into place
// once every byte has arrived and been flushed.
Outcome fetch_into(HostClient& client, std::string_view where, const std::string& key,
                   std::span<const std::string> segments, int root, const fs::path& root_name,
                   std::uint64_t& size) {
  auto parent = open_parent(root, segments.first(segments.size() - 1), root_name);
  if (!parent) return unexpected(parent.error());
  const std::string& name = segments.back();
  fs::path shown = root_name;
  for (const auto& s : segments) shown /= s;
  auto suffix = random_nonce();
  if (!suffix) {
    return unexpected(
        local_failure("could not name a temporary file: " + suffix.error().display()));
  }
  const std::string temporary = "." + name + ".part-" + suffix->substr(0, 8);
  toolkit::UniqueFd out(::openat(parent->get(), temporary.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out) {
    return unexpected(local_failure("could not create a temporary file beside " + shown.string() +
                                    ": " + toolkit::OsError::last().display()));
  }
  const int slot = watch_for_interruption((shown.parent_path() / temporary).string());
  auto forget = [&] {
    ::unlinkat(parent->get(), temporary.c_str(), 0);
    stop_watching(slot);
  };
  auto received = receive_object(client, where, key, out.get(), shown.string(), nullptr);
  if (!received) {
    forget();
    return unexpected(received.error());
  }
  if (::fsync(out.get()) != 0) {
    const auto error = toolkit::OsError::last();
    forget();
    return unexpected(local_failure("could not write " + shown.string() + ": " + error.display()));
  }
  out.reset();
  if (::renameat(parent->get(), temporary.c_str(), parent->get(), name.c_str()) != 0) {
    const auto error = toolkit::OsError::last();
    forget();
    return unexpected(local_failure("could not move the fetched object into " + shown.string() +
                                    ": " + error.display()));
  }
  stop_watching(slot);
  size = received->size;
  return {};
}

}  // namespace

std::string tree_prefix(std::string_view prefix) {
  std::string out(prefix);
  if (!out.empty() && !out.ends_with('/')) out.push_back('/');
  return out;
}

Result<std::vector<std::string>, std::string> local_segments(std::string_view key,
                                                             std::string_view prefix) {
  if (!key.starts_with(prefix)) return unexpected(std::string("it is not under the prefix"));
  if (auto bad = check_key_characters(key)) return unexpected(*bad);
  std::string_view rest = key.substr(prefix.size());
  if (rest.empty())
    return unexpected(std::string("it names the prefix itself, not a file below it"));
  if (rest.front() == '/') return unexpected(std::string("it is an absolute path"));
  std::vector<std::string> segments;
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment.empty()) return unexpected(std::string("it has an empty path segment"));
    if (segment == "." || segment == "..")
      return unexpected("it has a `" + std::string(segment) + "` path segment");
    segments.emplace_back(segment);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return segments;
}

Outcome run_put_tree(const HostClient& client, std::string_view where, std::string_view dir,
                     std::string_view prefix, const TransferOptions& options, const Io& io) {
  const fs::path root = std::string(dir);
  std::error_code ec;
  const auto root_status = fs::status(root, ec);
  if (ec) return unexpected(local_failure("could not read " + root.string() + ": " + ec.message()));
  if (!fs::is_directory(root_status))
    return unexpected(local_failure(root.string() + " is not a directory"));

  // Regular files only: links are not followed (neither to files nor to directories), so
  // the tree stored is the one under DIR; anything else is counted as skipped.
  const std::string base = tree_prefix(prefix);
  std::vector<LocalFile> files;
  std::size_t skipped = 0;
  std::vector<std::string> left_out;
  fs::recursive_directory_iterator it(root, ec), end;
  if (ec) return unexpected(local_failure("could not read " + root.string() + ": " + ec.message()));
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const auto status = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(status)) continue;
    if (!fs::is_regular_file(status)) {
      ++skipped;
      continue;
    }
    const std::uint64_t size = it->file_size(ec);
    if (ec) break;
    std::string key = base + it->path().lexically_relative(root).generic_string();
    if (host_own_key(key)) {
      left_out.push_back(std::move(key));
      continue;
    }
    files.push_back({it->path(), std::move(key), size});
  }
  if (ec) return unexpected(local_failure("could not read " + root.string() + ": " + ec.message()));
  std::sort(files.begin(), files.end(),
            [](const LocalFile& a, const LocalFile& b) { return a.key < b.key; });
  std::sort(left_out.begin(), left_out.end());

  // Every key is checked before the first byte is sent.
  std::uint64_t total = 0;
  for (const auto& file : files) {
    if (auto bad = check_key_characters(file.key)) {
      return unexpected(Failure{ExitCode::usage, file.path.string() +
                                                     " cannot be stored as the key `" + file.key +
                                                     "`: " + *bad + "; nothing was sent"});
    }
    if (file.size > kMaxObjectSize) {
      return unexpected(Failure{ExitCode::usage,
                                file.path.string() + " holds " + std::to_string(file.size) +
                                    " bytes; a host stores objects of at most " +
                                    std::to_string(kMaxObjectSize) + " bytes; nothing was sent"});
    }
    total += file.size;
  }

  Pool pool;
  ProgressMeter meter(io.err, options.progress, "put " + root.string(), total);
  run_jobs(client, files.size(), meter, pool, [&](HostClient& own, std::size_t i) -> Outcome {
    const LocalFile& file = files[i];
    auto digest = file_digest(file.path);
    if (!digest) return unexpected(failure_from_client_error(digest.error(), where));
    auto sent = send_object(own, where, file.key, file.path, *digest, nullptr);
    if (!sent) {
      Failure failure = sent.error();
      if (failure.message.starts_with("the host answered 401 "))
        failure.message += " Or " + file.path.string() + " changed between hashing and sending.";
      return unexpected(std::move(failure));
    }
    pool.bytes += file.size;
    return {};
  });
  const std::string stored = plural(files.size(), "file", "files");
  std::string line = "stored " + stored + " from " + root.string() + " under `" + base +
                     "`: " + human_bytes(total) + " over " +
                     plural(pool.connections, "connection", "connections");
  if (skipped > 0)
    line +=
        "; skipped " +
        plural(skipped, "entry that is not a regular file", "entries that are not regular files") +
        " (symbolic links, devices, sockets)";
  line += left_out_note(left_out);
  return end_tree_copy(pool, meter, {"put -r stopped after storing", stored, std::nullopt, line},
                       options, io);
}

Outcome run_get_tree(const HostClient& client, std::string_view where, std::string_view prefix,
                     std::string_view dir, const TransferOptions& options, const Io& io) {
  const std::string base = tree_prefix(prefix);
  const fs::path root = std::string(dir);
  HostClient lister = client.sibling();
  auto listed =
      lister.post("/backup/object/list", toolkit::dump_json_lossy(nlohmann::json{{"prefix", base}}),
                  Idempotent::yes);
  if (!listed) return unexpected(failure_from_client_error(listed.error(), where));
  if (listed->status < 200 || listed->status > 299)
    return unexpected(failure_from_answer(listed->status, listed->reason, listed->body));

  struct Listed {
    std::string key;
    std::vector<std::string> segments;
    std::uint64_t size = 0;
  };
  std::vector<Listed> objects;
  std::vector<std::string> left_out;
  const Failure unreadable{ExitCode::unreachable,
                           "the host at " + std::string(where) +
                               " answered the list with a body that could not be read"};
  auto parsed = toolkit::parse_json(listed->body).value_or(nlohmann::json());
  if (!parsed.is_object() || !parsed.contains("objects") || !parsed["objects"].is_array())
    return unexpected(unreadable);
  std::uint64_t total = 0;
  for (const auto& entry : parsed["objects"]) {
    if (!entry.is_object() || !entry.contains("key") || !entry["key"].is_string())
      return unexpected(unreadable);
    Listed object;
    object.key = entry["key"].get<std::string>();
    if (host_own_key(object.key)) {
      left_out.push_back(std::move(object.key));
      continue;
    }
    if (entry.contains("size") && entry["size"].is_number_unsigned())
      object.size = entry["size"].get<std::uint64_t>();
    // A key the host lists must land inside DIR; one that cannot stops the whole restore
    // before anything is written.
    auto segments = local_segments(object.key, base);
    if (!segments) {
      return unexpected(Failure{ExitCode::unreachable, "the host at " + std::string(where) +
                                                           " listed the key `" + object.key +
                                                           "`, which cannot be written inside " +
                                                           root.string() + ": " + segments.error() +
                                                           "; nothing was fetched"});
    }
    object.segments = std::move(*segments);
    total += object.size;
    objects.push_back(std::move(object));
  }

  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) {
    return unexpected(
        local_failure("could not create the directory " + root.string() + ": " + ec.message()));
  }
  auto root_fd = toolkit::open_fd(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!root_fd) {
    return unexpected(
        local_failure("could not open " + root.string() + ": " + root_fd.error().display()));
  }

  Pool pool;
  ProgressMeter meter(io.err, options.progress, "get " + base, total);
  // Fetched one object of each directory in turn, not directory by directory: every create
  // and rename takes its directory's lock, and on a busy disk the workers would otherwise
  // wait on one directory's lock together.
  std::vector<std::size_t> order(objects.size());
  {
    std::map<std::string_view, std::size_t> seen;             // objects met per directory
    std::vector<std::pair<std::size_t, std::size_t>> ranked;  // (rank in its directory, index)
    ranked.reserve(objects.size());
    for (std::size_t i = 0; i < objects.size(); ++i) {
      const std::string_view key = objects[i].key;
      ranked.emplace_back(seen[key.substr(0, key.rfind('/') + 1)]++, i);
    }
    std::sort(ranked.begin(), ranked.end());
    for (std::size_t i = 0; i < ranked.size(); ++i) order[i] = ranked[i].second;
  }
  run_jobs(client, objects.size(), meter, pool, [&](HostClient& own, std::size_t n) -> Outcome {
    const std::size_t i = order[n];
    std::uint64_t size = 0;
    auto fetched =
        fetch_into(own, where, objects[i].key, objects[i].segments, root_fd->get(), root, size);
    if (!fetched) return fetched;
    pool.bytes += size;
    return {};
  });
  // Each file was flushed before its rename; one flush of the file system makes the
  // renames and the new directories durable too.
  std::optional<Failure> unflushed;
  if (::syncfs(root_fd->get()) != 0) {
    unflushed = local_failure("could not flush " + root.string() +
                              " to disk: " + toolkit::OsError::last().display());
  }
  const std::string fetched = plural(objects.size(), "object", "objects");
  return end_tree_copy(
      pool, meter,
      {"get -r stopped after writing", fetched, std::move(unflushed),
       "fetched " + fetched + " under `" + base + "` into " + root.string() + ": " +
           human_bytes(pool.bytes.load()) + " over " +
           plural(pool.connections, "connection", "connections") + left_out_note(left_out)},
      options, io);
}

}  // namespace orrelwick::client::tool
