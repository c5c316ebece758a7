/*
 * Names, finds, locks and deletes the files of recorded sessions in one folder. A session is an id
 * with a .sqlite file, SQLite's companions beside it and a .lock file that its recorder holds
 * locked while it runs. The id ties these together: it starts with the UTC start time in fixed
 * width, so sorting by id sorts by time, and List, Find and Prune ignore files whose name is not
 * such an id. Whether a session is live is asked of the kernel's file lock and not of the file's
 * content.
 */
#include "recorder/SessionFolder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace orvex::recorder {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSuffix = ".sqlite";
constexpr std::string_view kLockSuffix = ".lock";
// SQLite's companions of a file in WAL mode.
constexpr std::string_view kCompanions[] = {"-wal", "-shm", "-journal"};

bool Digits(std::string_view text, std::size_t min, std::size_t max) {
  return text.size() >= min && text.size() <= max &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A missing file counts as 0 bytes, so companions that do not exist add nothing to a session's
// size.
uint64_t SizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

}  // namespace

// Must give what IsSessionId accepts, or List would not see the recording; hence a negative pid is
// written as 0. UTC keeps the order of ids free of time zones and summer time.
std::string MakeSessionId(std::chrono::system_clock::time_point start, long pid) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(start);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &utc);
  return std::string(text) + "-" + std::to_string(pid < 0 ? 0 : pid);
}

// The length is checked first, which keeps the indexes and substr calls below in range. The
// shortest id is 8 + 1 + 6 + 1 + 1 = 17 characters, the longest, with a pid of ten digits, 26.
// With digits and dashes alone, an id cannot lead out of the folder.
bool IsSessionId(std::string_view id) {
  return id.size() >= 17 && id.size() <= 26 && Digits(id.substr(0, 8), 8, 8) && id[8] == '-' &&
         Digits(id.substr(9, 6), 6, 6) && id[15] == '-' && Digits(id.substr(16), 1, 10);
}

// A relative path in either variable is ignored, as it would depend on the working directory.
// Without a usable one there is no default.
std::optional<std::string> DefaultRecordingDir() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state && state[0] == '/') return (fs::path(state) / "orvex-sim").string();
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return (fs::path(home) / ".local/state/orvex-sim").string();
  return std::nullopt;
}

SessionFolder::SessionFolder(std::string dir) : dir_(std::move(dir)) {}

void SessionFolder::Create() const {
  std::error_code error;
  const fs::path path(dir_);
  // An error here is not checked, because mkdir then fails as well and reports it. Parents get the
  // usual mode; only the folder itself is made private to its user.
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), error);
  if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::runtime_error("cannot create the recording folder " + dir_ + ": " + std::strerror(errno));
  }
  // mkdir also reports EEXIST for a plain file of that name.
  if (!fs::is_directory(path, error)) throw std::runtime_error("the recording folder " + dir_ + " is not a folder");
  if (::access(dir_.c_str(), W_OK | X_OK) != 0) {
    throw std::runtime_error("cannot write in the recording folder " + dir_ + ": " + std::strerror(errno));
  }
}

std::string SessionFolder::PathOf(std::string_view id) const {
  return (fs::path(dir_) / (std::string(id) + std::string(kSuffix))).string();
}

std::string SessionFolder::LockPathOf(std::string_view id) const {
  return (fs::path(dir_) / (std::string(id) + std::string(kLockSuffix))).string();
}

// Tries a shared lock without waiting; it is refused only while someone holds the exclusive one. A
// lock file left by a crashed recorder does not count, since the kernel drops the lock with the
// process.
bool SessionFolder::IsLive(std::string_view id) const {
  const int fd = ::open(LockPathOf(id).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

// A folder that is missing or cannot be read gives an empty list, and an error midway ends the
// list early; neither throws.
std::vector<SessionFile> SessionFolder::List() const {
  std::vector<SessionFile> sessions;
  std::error_code error;
  for (fs::directory_iterator it(dir_, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(kSuffix)) continue;
    const std::string id = name.substr(0, name.size() - kSuffix.size());
    if (!IsSessionId(id) || !it->is_regular_file(error)) continue;
    SessionFile file{id, it->path().string(), SizeOf(it->path().string()), IsLive(id)};
    // Recent writes may still be in the -wal file: 4 MB with 1 MB beside it counts as 5 MB.
    for (std::string_view companion : kCompanions) file.bytes += SizeOf(file.path + std::string(companion));
    sessions.push_back(std::move(file));
  }
  std::sort(sessions.begin(), sessions.end(), [](const SessionFile& a, const SessionFile& b) { return a.id < b.id; });
  return sessions;
}

std::optional<SessionFile> SessionFolder::Find(std::string_view id) const {
  if (!IsSessionId(id)) return std::nullopt;
  for (SessionFile& file : List()) {
    if (file.id == id) return std::move(file);
  }
  return std::nullopt;
}

// Deletes from the oldest on until both limits hold. With keep 2 and maxBytes 100, sessions of 60,
// 50 and 40 bytes lose the first, which leaves 2 sessions and 90 bytes. Live sessions are never
// deleted but still count, so the limits may stay exceeded.
std::vector<std::string> SessionFolder::Prune(std::size_t keep, uint64_t maxBytes) const {
  std::vector<SessionFile> sessions = List();
  uint64_t total = 0;
  for (const SessionFile& file : sessions) total += file.bytes;
  std::size_t count = sessions.size();
  std::vector<std::string> deleted;
  for (const SessionFile& file : sessions) {
    if (count <= keep && total <= maxBytes) break;
    if (file.live) continue;
    std::error_code error;
    // The main file goes first: if it cannot be removed, its companions stay, as a -wal file can
    // hold committed data.
    fs::remove(file.path, error);
    if (error) continue;
    for (std::string_view companion : kCompanions) fs::remove(file.path + std::string(companion), error);
    fs::remove(LockPathOf(file.id), error);
    --count;
    total -= file.bytes;
    deleted.push_back(file.id);
  }
  return deleted;
}

SessionLock::SessionLock(const SessionFolder& folder, std::string_view id) : path_(folder.PathOf(id)) {
  // Swaps the suffix, so that the path ends in .lock where it ended in .sqlite.
  path_ = path_.substr(0, path_.size() - kSuffix.size()) + std::string(kLockSuffix);
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0 || ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    // Read before close, which may change errno. The close is needed here because the destructor
    // does not run when a constructor throws.
    const std::string why = std::strerror(errno);
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot lock " + path_ + ": " + why);
  }
}

// Unlinks while the lock is still held; after the close, another process could have locked the
// file and would lose its name.
SessionLock::~SessionLock() {
  ::unlink(path_.c_str());
  ::close(fd_);
}

}  // namespace orvex::recorder
