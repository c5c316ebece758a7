// Where sessions are kept: one SQLite file per session, named by its id, in one folder. The recorder
// maps ids to files; nothing else names a file (a request's session id is checked with IsSessionId and
// looked up here, never used as a path). Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::recorder {

/// "20250501-101502-4242": the session's start in UTC (date, time) and the recording process's id.
std::string MakeSessionId(std::chrono::system_clock::time_point start, long pid);
/// Exactly the form MakeSessionId makes: 8 digits, '-', 6 digits, '-', 1 to 10 digits.
bool IsSessionId(std::string_view id);

/// $XDG_STATE_HOME/orvex-sim if that is an absolute path, else $HOME/.local/state/orvex-sim; nothing if
/// neither can be made.
std::optional<std::string> DefaultRecordingDir();

struct SessionFile {
  std::string id;
  std::string path;
  uint64_t bytes = 0;  ///< the file with its WAL and shared-memory files
  bool live = false;   ///< a process records into it now
};

class SessionFolder {
 public:
  explicit SessionFolder(std::string dir);
  const std::string& dir() const { return dir_; }

  /// Creates the folder (and its parents) if it is missing, readable by its owner only. Throws
  /// std::runtime_error saying why it cannot be made or written.
  void Create() const;
  /// The file of a session id (IsSessionId must hold).
  std::string PathOf(std::string_view id) const;
  /// Whether a process holds the session's lock (SessionLock) now.
  bool IsLive(std::string_view id) const;
  /// Every session in the folder, oldest first. A folder that does not exist holds none.
  std::vector<SessionFile> List() const;
  /// The session of that id, if the folder holds it.
  std::optional<SessionFile> Find(std::string_view id) const;
  /// Deletes the oldest sessions that no process records into, until at most `keep` are left and they
  /// hold at most `maxBytes`. Returns the ids deleted.
  std::vector<std::string> Prune(std::size_t keep, uint64_t maxBytes) const;

 private:
  std::string LockPathOf(std::string_view id) const;
  std::string dir_;
};

/// The recording process's claim on its session, for IsLive: a lock file beside the session's, held
/// (flock) while this lives and removed at the end. A killed process's lock goes with it.
class SessionLock {
 public:
  SessionLock(const SessionFolder& folder, std::string_view id);
  ~SessionLock();
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace orvex::recorder
