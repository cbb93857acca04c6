// The file's stamp: its change counter read from the header, and the
// same told without a read while a watch of the file shows no change; and
// whether the open file is still the one its name leads to.

#include "sqlite/file_stamp.hpp"

#include <sys/stat.h>
#include <sys/uio.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/change_queue.hpp"
#include "sqlite/database.hpp"

namespace sqlite {

namespace {

// The header fields that the stamp is read from.
constexpr std::size_t kHeaderRead = 28;
constexpr std::string_view kMagic{"SQLite format 3\0", 16};
constexpr std::size_t kWriteVersion = 18;  // 1: rollback journal, 2: WAL
constexpr std::size_t kReadVersion = 19;
constexpr std::size_t kChangeCounter = 24;

}  // namespace

std::optional<std::uint32_t> readFileStamp(int fd, int flags) {
  if (fd < 0) return std::nullopt;
  unsigned char header[kHeaderRead];
  iovec io{header, sizeof header};
  ssize_t n = 0;
  do {
    n = ::preadv2(fd, &io, 1, 0, flags);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof header)) return std::nullopt;
  if (std::memcmp(header, kMagic.data(), kMagic.size()) != 0) return std::nullopt;
  if (header[kWriteVersion] != 1 || header[kReadVersion] != 1) return std::nullopt;
  const unsigned char* c = header + kChangeCounter;
  return (std::uint32_t{c[0]} << 24) | (std::uint32_t{c[1]} << 16) | (std::uint32_t{c[2]} << 8) |
         std::uint32_t{c[3]};
}

std::optional<std::uint32_t> Database::fileStamp() const {
  return readFileStamp(stampFd_, RWF_NOWAIT);
}

bool Database::fileMoved() const {
  struct stat open {};
  struct stat named {};
  if (stampFd_ < 0 || ::fstat(stampFd_, &open) != 0) return false;
  if (open.st_nlink == 0) return true;
  if (::stat(path_.c_str(), &named) != 0) return errno == ENOENT;
  return named.st_ino != open.st_ino || named.st_dev != open.st_dev;
}

namespace {

// The stamp this thread read last, and the watch's count of changes before
// it was read.
struct SeenStamp {
  std::uint64_t owner = 0;
  std::uint64_t changes = 0;
  std::uint32_t stamp = 0;
};

SeenStamp& seenStamp() {
  thread_local SeenStamp seen;
  return seen;
}

std::atomic<std::uint64_t> nextWatchId{1};

}  // namespace

// A commit writes the header before it returns, and the kernel has queued
// the write's event by then. So when a look made after the request arrived
// shows the count the stamp was read at, no change was made between that
// read and the request's arrival: the stamp is the one read.
std::optional<std::uint32_t> Database::fileStamp(std::uint64_t looked) const {
  if (!watch_) return fileStamp();
  SeenStamp& seen = seenStamp();
  const std::optional<std::uint64_t> now = watch_->changesBefore(looked);
  if (now && seen.owner == watchId_ && seen.changes == *now) return seen.stamp;
  // Counted before the read: a change the read may miss is counted later.
  const std::optional<std::uint64_t> before = watch_->changes();
  const std::optional<std::uint32_t> stamp = fileStamp();
  if (before && stamp) {
    seen = SeenStamp{watchId_, *before, *stamp};
  } else if (seen.owner == watchId_) {
    seen.owner = 0;
  }
  return stamp;
}

void Database::watchFile(std::shared_ptr<base::ChangeQueue> queue) {
  watch_ = base::FileWatch::open(std::move(queue), stampFd_);
  watchId_ = nextWatchId.fetch_add(1);
}

}  // namespace sqlite
