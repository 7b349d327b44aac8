// The embedder's side of the html5fs stand-in: where the mounted file systems live on this machine.
// Mounting "/html5_persistent" maps it to <root>/persistent, "/html5_temporary" to
// <root>/temporary. Not for the system's own code, which only mounts and uses paths as the page
// gives them.
#ifndef STAND_IN_STORAGE_H_
#define STAND_IN_STORAGE_H_

#include <string>

namespace stand_in {

// Sets the storage directory used by later mounts (default: ./html5fs).
void SetStorageRoot(const std::string& root);
std::string StorageRoot();

// Forgets every mount (tests that mount again with another root).
void UnmountAll();

// The path on this machine that a mounted path stands for, after "." and ".." are resolved
// lexically; empty when `path` is not inside a mount.
std::string HostPath(const std::string& path);

}  // namespace stand_in

#endif  // STAND_IN_STORAGE_H_
