/*
 * Publishes a port number through a file and takes that file away at the end. The constructor
 * remembers the device and inode of what it wrote, and the destructor compares them with whatever
 * the path names by then.
 */
#include "PortFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace orvex::sim {
namespace {

std::runtime_error Failure(const std::string& path, const char* what, int error) {
  return std::runtime_error("cannot write the port file " + path + ": " + what + ": " + std::strerror(error) +
                            "; choose another path with --port-file");
}

}  // namespace

PortFile::PortFile(std::string path, uint16_t port) : path_(std::move(path)) {
  if (path_.empty()) return;
  // The process id keeps two processes given the same path off each other's temporary file; being
  // in the same directory keeps the rename within one file system.
  const std::string temporary = path_ + "." + std::to_string(getpid()) + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw Failure(path_, "creating a temporary file beside it", errno);
  const std::string line = std::to_string(port) + "\n";
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  // Saved at once, as close and unlink below may overwrite errno.
  const int writeError = errno;
  struct stat info {};
  // Renaming keeps device and inode, so the values read here still identify the file once it is at
  // path_.
  const bool statted = written && ::fstat(fd, &info) == 0;
  ::close(fd);
  if (!written || !statted || ::rename(temporary.c_str(), path_.c_str()) != 0) {
    const int error = !written ? writeError : errno;
    ::unlink(temporary.c_str());
    throw Failure(path_, !written ? "writing it" : "renaming the temporary file over it", error);
  }
  device_ = info.st_dev;
  inode_ = info.st_ino;
}

PortFile::~PortFile() {
  if (path_.empty()) return;
  struct stat info {};
  if (::stat(path_.c_str(), &info) == 0 && info.st_dev == device_ && info.st_ino == inode_) ::unlink(path_.c_str());
}

}  // namespace orvex::sim
