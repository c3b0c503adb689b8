// Directory flushes shared between puts. A put whose object has just been renamed into place
// hands its directory over (under the dispatch lock, so nothing else is flushed for it there)
// and then waits, outside the lock, until a flush of that directory that began after the
// hand-over has ended. While one flush runs, the puts placed meanwhile gather in the next
// batch, and that batch is flushed once for all of them: puts queued behind the lock share
// one directory sync instead of paying one each. A batch whose sync fails fails every put
// it covered, so no put is ever answered as durable before its rename is. Thread-safe.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "toolkit/src/fs.h"
#include "toolkit/src/os_error.h"
#include "toolkit/src/result.h"

namespace orrelwick::svc_file {

class DirectoryFlusher {
 public:
  // What makes a directory's entries durable (fsync; tests put a fault in its place).
  using Sync = std::function<Result<void, toolkit::OsError>(int directory_fd)>;

  DirectoryFlusher();
  explicit DirectoryFlusher(Sync sync);

  DirectoryFlusher(const DirectoryFlusher&) = delete;
  DirectoryFlusher& operator=(const DirectoryFlusher&) = delete;

  struct Batch;
  // A put's place in a batch, to wait on.
  using Ticket = std::shared_ptr<Batch>;

  // Takes the directories to flush; cheap, never blocks on a flush.
  Ticket add(std::vector<toolkit::UniqueFd> directories);

  // Returns once the ticket's batch has been flushed: nothing, or the first failure of its
  // syncs. The caller whose batch is next and finds no flush running flushes it itself.
  Result<void, toolkit::OsError> wait(const Ticket& ticket);

 private:
  Sync sync_;
  std::mutex lock_;
  std::condition_variable flushed_;
  Ticket open_;  // the batch now gathering; null when none
  bool flushing_ = false;
};

}  // namespace orrelwick::svc_file
