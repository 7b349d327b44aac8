// Shared between the html5fs table and the wrapped file calls.
#ifndef PLATFORM_NACL_IO_STORAGE_INTERNAL_H_
#define PLATFORM_NACL_IO_STORAGE_INTERNAL_H_

#include <sys/stat.h>

#include <string>

namespace stand_in {

// "a//b/./c/../d" -> "/a/b/d" for an absolute path; ".." at the top stays at the top.
std::string NormalizeAbsolute(const std::string& path);
// `path` made absolute against the working directory.
std::string Absolute(const std::string& path);
// realpath of the longest existing prefix of `path`, with the rest appended; empty on failure and
// when a part of the path exists but does not resolve (a dangling link).
std::string ResolveExisting(const std::string& path);
// The host path of a mounted path (empty outside the mounts); tells whether it is a mount point.
std::string Lookup(const char* path, bool* is_mount_point);
// mount(2) for the "html5fs" type; other types fail with ENODEV.
int Html5fsMount(const char* target, const char* type, const void* data);

}  // namespace stand_in

#endif  // PLATFORM_NACL_IO_STORAGE_INTERNAL_H_
