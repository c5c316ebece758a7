// --port-file: how orvex-sim tells a script, a test or a newcomer the port it listens on, without its
// log. Runs on the host's main thread.
#pragma once

#include <cstdint>
#include <string>

#include <sys/types.h>

namespace orvex::sim {

/// The port file while orvex-sim runs.
class PortFile {
 public:
  /// Writes `port` in decimal and a newline to `path`, atomically: a temporary file beside it is
  /// written whole, then renamed over `path`, so a reader sees no file or the whole line. An empty path
  /// writes nothing. Throws std::runtime_error saying what failed.
  PortFile(std::string path, uint16_t port);
  /// Removes the file, unless another one has replaced it since (a later orvex-sim's).
  ~PortFile();
  PortFile(const PortFile&) = delete;
  PortFile& operator=(const PortFile&) = delete;

 private:
  std::string path_;
  dev_t device_ = 0;  // of the file written, to tell it from a replacement
  ino_t inode_ = 0;
};

}  // namespace orvex::sim
