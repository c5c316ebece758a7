#include "StaticFiles.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quendle::detail {
namespace {

namespace fs = std::filesystem;

std::optional<int> HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// One path segment with its escapes decoded, or nothing if it could step out of its folder or
// smuggle a separator.
std::optional<std::string> DecodeSegment(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      if (i + 2 >= raw.size()) return std::nullopt;
      const auto hi = HexDigit(raw[i + 1]);
      const auto lo = HexDigit(raw[i + 2]);
      if (!hi || !lo) return std::nullopt;
      c = static_cast<char>(*hi * 16 + *lo);
      i += 2;
    }
    if (c == '/' || c == '\\' || c == '\0') return std::nullopt;
    out += c;
  }
  if (out.empty() || out == "." || out == "..") return std::nullopt;
  return out;
}

// The path of what `fd` has open, as the kernel sees it now; empty if it cannot tell.
std::string OpenedPath(int fd) {
  std::error_code ec;
  const fs::path opened = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return ec ? std::string() : opened.string();
}

}  // namespace

std::string ContentTypeFor(std::string_view fileName) {
  const auto dot = fileName.rfind('.');
  std::string ext(dot == std::string_view::npos ? std::string_view{} : fileName.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext == "html" || ext == "htm") return "text/html; charset=utf-8";
  if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "json") return "application/json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "ico") return "image/x-icon";
  if (ext == "txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

StaticFiles::StaticFiles(const std::string& dir) {
  std::error_code ec;
  const fs::path root = fs::canonical(dir, ec);
  if (ec) throw std::runtime_error("cannot serve files from '" + dir + "': " + ec.message());
  if (!fs::is_directory(root, ec)) throw std::runtime_error("cannot serve files from '" + dir + "': not a directory");
  root_ = root.string();
  // Each request checks where its file lies through /proc; without that nothing could be served.
  const int rootFd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool checkable = rootFd >= 0 && OpenedPath(rootFd) == root_;
  if (rootFd >= 0) ::close(rootFd);
  if (!checkable) {
    throw std::runtime_error("cannot serve files from '" + dir +
                             "': /proc/self/fd is not readable, and each request needs it to check that its file "
                             "lies inside the folder");
  }

  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  if (ec) throw std::runtime_error("cannot serve files from '" + dir + "': " + ec.message());
  // Directory symlinks are not followed (no cycles); file symlinks are, and must land inside the folder.
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code fileEc;
    if (!it->is_regular_file(fileEc)) continue;
    const fs::path target = fs::canonical(it->path(), fileEc);
    if (fileEc) continue;
    const fs::path inside = target.lexically_relative(root);
    if (inside.empty() || *inside.begin() == "..") continue;
    const std::string key = it->path().lexically_relative(root).generic_string();
    files_.emplace(key, StaticFile{(root / key).string(), ContentTypeFor(it->path().filename().string())});
  }
  if (ec) throw std::runtime_error("cannot serve files from '" + dir + "': " + ec.message());
}

const StaticFile* StaticFiles::Find(std::string_view target) const {
  target = target.substr(0, target.find_first_of("?#"));
  if (!target.starts_with('/')) return nullptr;
  std::string key;
  if (target == "/") {
    key = "index.html";
  } else {
    target.remove_prefix(1);
    for (;;) {
      const auto slash = target.find('/');
      const auto segment = DecodeSegment(target.substr(0, slash));
      if (!segment) return nullptr;
      if (!key.empty()) key += '/';
      key += *segment;
      if (slash == std::string_view::npos) break;
      target.remove_prefix(slash + 1);
    }
  }
  const auto it = files_.find(key);
  return it == files_.end() ? nullptr : &it->second;
}

int StaticFiles::Open(const StaticFile& file) const {
  // O_NONBLOCK: a FIFO swapped in must not stall the thread that serves every connection.
  const int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -1;
  // What was opened, not what the path says now: a later swap cannot slip between check and use.
  struct stat info {};
  const std::string inside = root_.ends_with('/') ? root_ : root_ + "/";
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || !OpenedPath(fd).starts_with(inside)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace quendle::detail
