#include "svc-file/src/backup/directory_flush.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <utility>

namespace orrelwick::svc_file {

using toolkit::OsError;
using toolkit::UniqueFd;

struct DirectoryFlusher::Batch {
  std::vector<UniqueFd> directories;
  bool done = false;
  std::optional<OsError> error;
};

namespace {

// Syncs each distinct directory of the batch once (several puts often share one); the first
// failure is the batch's.
std::optional<OsError> flush_batch(std::vector<UniqueFd>& directories,
                                   const DirectoryFlusher::Sync& sync) {
  std::vector<std::pair<dev_t, ino_t>> seen;
  seen.reserve(directories.size());
  std::optional<OsError> failure;
  for (const UniqueFd& directory : directories) {
    struct stat st {};
    if (::fstat(directory.get(), &st) == 0) {
      const std::pair identity{st.st_dev, st.st_ino};
      if (std::find(seen.begin(), seen.end(), identity) != seen.end()) continue;
      seen.push_back(identity);
    }
    if (auto synced = sync(directory.get()); !synced && !failure) failure = synced.error();
  }
  return failure;
}

}  // namespace

DirectoryFlusher::DirectoryFlusher() : DirectoryFlusher(&toolkit::fsync_fd) {}

DirectoryFlusher::DirectoryFlusher(Sync sync) : sync_(std::move(sync)) {}

DirectoryFlusher::Ticket DirectoryFlusher::add(std::vector<UniqueFd> directories) {
  std::lock_guard hold(lock_);
  if (!open_) open_ = std::make_shared<Batch>();
  for (UniqueFd& directory : directories) open_->directories.push_back(std::move(directory));
  return open_;
}

Result<void, OsError> DirectoryFlusher::wait(const Ticket& ticket) {
  std::unique_lock hold(lock_);
  for (;;) {
    if (ticket->done) {
      if (ticket->error) return unexpected(*ticket->error);
      return {};
    }
    if (flushing_) {
      flushed_.wait(hold);
      continue;
    }
    // No flush runs and this ticket's batch is not done, so it is the one gathering: flush
    // it here. Puts placed from now on gather in a new batch.
    Ticket batch = std::move(open_);
    open_.reset();
    flushing_ = true;
    hold.unlock();
    std::optional<OsError> failure = flush_batch(batch->directories, sync_);
    batch->directories.clear();
    hold.lock();
    batch->error = std::move(failure);
    batch->done = true;
    flushing_ = false;
    flushed_.notify_all();
  }
}

}  // namespace orrelwick::svc_file
