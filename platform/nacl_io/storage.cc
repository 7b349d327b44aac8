// The html5fs stand-in: a table of mount points, each mapped to a directory under the storage root,
// and the check of a page's path. The file calls in kernel_wrap.c translate mounted paths through
// HostPath, so FFmpeg, ImageMagick and the system use page paths unchanged.
#include "stand_in/storage.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "stand_in_hook/page_path.h"
#include "storage_internal.h"

namespace stand_in {
namespace {

struct MountTable {
  std::mutex mutex;
  std::string root = "./html5fs";
  std::map<std::string, std::string> mounts;  // mount point -> host directory
};

MountTable& Table() {
  static MountTable* table = new MountTable;  // never destroyed: file calls may come at exit
  return *table;
}

bool MakeDirectories(const std::string& dir) {
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    const std::string partial = dir.substr(0, i);
    if (::mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  return ::access(dir.c_str(), W_OK | X_OK) == 0;
}

}  // namespace

std::string NormalizeAbsolute(const std::string& path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    const std::string part = path.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

std::string Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return path;
  return std::string(cwd) + "/" + path;
}

std::string ResolveExisting(const std::string& path) {
  std::string head = path;
  std::string tail;
  while (true) {
    char resolved[PATH_MAX];
    if (realpath(head.c_str(), resolved)) return std::string(resolved) + tail;
    // Something is there that does not resolve: a dangling link, whose target an open with
    // O_CREAT would create wherever it points.
    struct stat st;
    if (::lstat(head.c_str(), &st) == 0) return std::string();
    const size_t slash = head.rfind('/');
    if (slash == std::string::npos || slash == 0) return std::string();
    tail = head.substr(slash) + tail;
    head = head.substr(0, slash);
  }
}

std::string Lookup(const char* path, bool* is_mount_point) {
  *is_mount_point = false;
  if (!path || path[0] != '/' || path[1] == '\0') return std::string();
  MountTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  if (table.mounts.empty()) return std::string();
  const std::string normal = NormalizeAbsolute(path);
  for (const auto& [point, dir] : table.mounts) {
    if (normal == point) {
      *is_mount_point = true;
      return dir;
    }
    if (normal.compare(0, point.size(), point) == 0 && normal[point.size()] == '/') {
      return dir + normal.substr(point.size());
    }
  }
  return std::string();
}

void SetStorageRoot(const std::string& root) {
  std::lock_guard<std::mutex> lock(Table().mutex);
  Table().root = root;
}

std::string StorageRoot() {
  std::lock_guard<std::mutex> lock(Table().mutex);
  return Table().root;
}

void UnmountAll() {
  std::lock_guard<std::mutex> lock(Table().mutex);
  Table().mounts.clear();
}

std::string HostPath(const std::string& path) {
  bool is_mount_point;
  return Lookup(path.c_str(), &is_mount_point);
}

int Html5fsMount(const char* target, const char* type, const void* data) {
  if (!type || strcmp(type, "html5fs") != 0) {
    errno = ENODEV;
    return -1;
  }
  if (!target || target[0] != '/') {
    errno = EINVAL;
    return -1;
  }
  const std::string options = data ? static_cast<const char*>(data) : "";
  const bool temporary = options.find("type=TEMPORARY") != std::string::npos;
  MountTable& table = Table();
  std::string root;
  {
    std::lock_guard<std::mutex> lock(table.mutex);
    root = table.root;
  }
  // Made without the lock held: these file calls pass through the wrappers, which look paths up.
  const std::string dir =
      NormalizeAbsolute(Absolute(root + (temporary ? "/temporary" : "/persistent")));
  errno = 0;
  if (!MakeDirectories(dir)) {
    if (errno == 0) errno = EACCES;
    return -1;
  }
  std::lock_guard<std::mutex> lock(table.mutex);
  table.mounts[NormalizeAbsolute(target)] = dir;
  return 0;
}

}  // namespace stand_in

bool nacl_io_page_path_allowed(const char* path) {
  bool is_mount_point;
  const std::string host = stand_in::Lookup(path, &is_mount_point);
  // The mount point itself is the file system's directory, not a file the page can name.
  if (host.empty() || is_mount_point) return false;
  // Links are followed as the kernel would: the file, or the deepest part of its path that
  // exists, must still be inside the storage directory.
  const std::string root = stand_in::ResolveExisting(
      stand_in::NormalizeAbsolute(stand_in::Absolute(stand_in::StorageRoot())));
  const std::string resolved = stand_in::ResolveExisting(host);
  if (root.empty() || resolved.empty()) return false;
  return resolved.size() > root.size() && resolved.compare(0, root.size(), root) == 0 &&
         resolved[root.size()] == '/';
}

extern "C" const char* stand_in_host_path(const char* path, char* buffer, size_t size) {
  if (!path || path[0] != '/') return path;
  const std::string host = stand_in::HostPath(path);
  if (host.empty() || host.size() + 1 > size) return path;
  memcpy(buffer, host.c_str(), host.size() + 1);
  return buffer;
}

extern "C" int stand_in_mount(const char* target, const char* type, const void* data) {
  return stand_in::Html5fsMount(target, type, data);
}
