// Search index upkeep when a notebook opens: a small notebook (at most `inline_limit`
// indexable rows) has its full-text tables checked, repaired when damaged and, when the
// index is empty, backfilled before run_search_maintenance returns; a large one with an
// empty index is backfilled by one background thread, one batch per hold of the
// connection's mutex, so requests are served in between. Every outcome is reported through
// the orrelwick.search_mutation audit families; nothing comes back to the caller but an
// informational outcome. SearchControl allows one run at a time per host and lets the
// notebook's owner stop the thread (stop_search_maintenance) before it drops the bundle.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "svc-file/src/connection.h"

namespace orrelwick::search {

// The run in progress, if any: its busy flag, its cancel token and its thread. Its mutex
// guards only these three and is never held while another lock is taken. Destroying the
// control stops and waits for its thread.
class SearchControl {
 public:
  SearchControl() = default;
  SearchControl(const SearchControl&) = delete;
  SearchControl& operator=(const SearchControl&) = delete;
  ~SearchControl();

  // Whether a maintenance run is in progress.
  bool busy() const;

 private:
  friend class MaintenanceAccess;

  mutable std::mutex mutex_;
  bool busy_ = false;
  std::shared_ptr<std::atomic<bool>> cancel_;
  std::thread thread_;
};

enum class MaintenanceOutcome {
  NothingToDo,  // skipped (busy), or no backfill needed
  Failed,       // reported by search_index_failed
  Inline,       // checked and, when needed, backfilled before returning
  Background,   // handed to the background thread
};

inline constexpr std::uint64_t kInlineBackfillLimit = 5000;
inline constexpr std::uint32_t kBackfillBatchSize = 200;

MaintenanceOutcome run_search_maintenance(std::shared_ptr<svc_file::NotebookConnection> connection,
                                          bool read_only, SearchControl& control,
                                          std::uint64_t inline_limit, std::uint32_t batch_size);

// Sets the current background run's cancel flag, waits for its thread to end after its
// current step, and clears the stored token. Does nothing when no thread was started.
void stop_search_maintenance(SearchControl& control);

}  // namespace orrelwick::search
