// The fixed set of files the server hands out over HTTP: their names are scanned once and looked up by
// request target; each file is opened afresh, and checked to lie inside the folder, at every request.
// Read-only after construction, so any thread may look up and open.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace quendle::detail {

struct StaticFile {
  std::string path;         ///< the folder's canonical path joined with the file's relative path
  std::string contentType;  ///< for the Content-Type header
};

/// "text/javascript; charset=utf-8" for "main.js"; application/octet-stream for what it doesn't know.
std::string ContentTypeFor(std::string_view fileName);

class StaticFiles {
 public:
  StaticFiles() = default;
  /// Every regular file under `dir`, recursively, whose canonical path stays inside the canonical `dir`
  /// (a symlink out of it is left out). Throws std::runtime_error if `dir` is not a readable directory.
  explicit StaticFiles(const std::string& dir);

  /// The file a request target names, or null. The target's path must name a scanned file exactly
  /// ("/" names "index.html"); percent-escapes are decoded within each segment, but an escape that
  /// decodes to '/', '\' or NUL, a "." or ".." segment and an empty segment all name nothing.
  const StaticFile* Find(std::string_view target) const;

  /// A read-only descriptor (the caller closes it) of the file as it is now, or -1: it must still be a
  /// regular file, and what it resolves to (through any symlink swapped in since the scan) must lie
  /// inside the folder. Never blocks on a FIFO or a device.
  int Open(const StaticFile& file) const;

  std::size_t size() const { return files_.size(); }

 private:
  std::string root_;  // the folder's canonical path
  std::map<std::string, StaticFile, std::less<>> files_;  // key: path relative to the folder, '/'-separated
};

}  // namespace quendle::detail
