/*
 * Holds a bundle directory for one owner at a time through an exclusive flock on a lock file
 * inside it. acquire_bundle_lock opens the file, takes the lock without waiting and moves the
 * descriptor into a BundleLock, whose destructor or move assignment gives it up through release.
 * The lock belongs to the open descriptor, not to the file's existence, so a lock file left on
 * disk blocks nobody.
 */
#include "svc-file/src/lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "toolkit/src/log_event.h"
#include "toolkit/src/os_error.h"
#include "toolkit/src/text.h"

namespace orrelwick::svc_file {

namespace {

constexpr std::string_view kLogTarget = "orrelwick_svc_file::lock";
constexpr std::string_view kUnnamed = "<unnamed>";

}  // namespace

// Skips empty and "." parts: "/a/b/" and "/a/b/." both give "b". A path ending in "..", or with no
// part left such as "/", gives nothing. The view points into `path`.
std::optional<std::string_view> last_plain_name(std::string_view path) {
  std::optional<std::string_view> last;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    last = part;
  }
  if (!last || *last == "..") return std::nullopt;
  return last;
}

BundleLock::BundleLock(toolkit::UniqueFd fd, std::filesystem::path lock_path, std::string basename)
    : fd_(std::move(fd)),
      lock_path_(std::move(lock_path)),
      basename_(std::move(basename)),
      taken_at_(std::chrono::steady_clock::now()) {}

BundleLock& BundleLock::operator=(BundleLock&& other) noexcept {
  if (this != &other) {
    // Must come before the moves: release logs the old basename, id and hold time, and closes the
    // old descriptor.
    release();
    fd_ = std::move(other.fd_);
    lock_path_ = std::move(other.lock_path_);
    basename_ = std::move(other.basename_);
    notebook_id_ = std::move(other.notebook_id_);
    taken_at_ = other.taken_at_;
  }
  return *this;
}

BundleLock::~BundleLock() { release(); }

void BundleLock::release() noexcept {
  // Makes a second release do nothing, so the lock is logged as released once.
  if (!fd_.valid()) return;
  if (::flock(fd_.get(), LOCK_UN) != 0) {
    const auto error = toolkit::OsError::last();
    toolkit::log_component_event(kLogTarget, toolkit::Level::Warn, "notebook_lock_unlock_failed",
                                 {{"basename", basename_}, {"error", error.display()}});
  }
  const auto held = std::chrono::steady_clock::now() - taken_at_;
  const auto held_ms = std::chrono::duration_cast<std::chrono::milliseconds>(held).count();
  const std::string id_debug =
      notebook_id_ ? "Some(" + toolkit::debug_quote(*notebook_id_) + ")" : std::string("None");
  toolkit::log_component_event(
      kLogTarget, toolkit::Level::Info, "notebook_lock_released",
      {{"basename", basename_},
       {"notebook_id", toolkit::Preformatted{id_debug}},
       {"held_ms", static_cast<std::uint64_t>(held_ms < 0 ? 0 : held_ms)}});
  fd_.reset();  // closing drops the lock even if the unlock above failed
}

Result<BundleLock, ServiceError> acquire_bundle_lock(const std::filesystem::path& bundle_dir) {
  std::filesystem::path lock_path = bundle_dir / kLockFileName;
  auto fd = toolkit::open_fd(lock_path, O_RDWR | O_CREAT, 0600);
  if (!fd) return unexpected(ServiceError::NotebookIo{"open_lock_file", fd.error()});

  for (;;) {
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK, reported as NotebookLocked; only a
    // call interrupted by a signal is retried.
    if (::flock(fd->get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return unexpected(ServiceError::NotebookLocked{std::nullopt});
    return unexpected(ServiceError::NotebookIo{"try_lock_exclusive", toolkit::OsError::last()});
  }

  const auto name = last_plain_name(bundle_dir.native());
  std::string basename = name ? toolkit::lossy_utf8(*name) : std::string(kUnnamed);
  toolkit::log_component_event(kLogTarget, toolkit::Level::Info, "notebook_lock_acquired",
                               {{"basename", basename}});
  return BundleLock(std::move(*fd), std::move(lock_path), std::move(basename));
}

}  // namespace orrelwick::svc_file
