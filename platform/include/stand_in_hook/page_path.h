// The stand-in's one hook into the system: no part of the platform it stands in for, whose browser
// sandbox let a page reach only its HTML5 file system. The system calls this check once wherever it
// hands a page's path to FFmpeg or ImageMagick, so that the stand-in keeps the sandbox's promise.
#ifndef STAND_IN_HOOK_PAGE_PATH_H_
#define STAND_IN_HOOK_PAGE_PATH_H_

// True when `path` is an absolute path inside a mounted html5fs file system once "." and ".." are
// resolved, and does not leave the storage directory through a link. Everything else is refused:
// relative and empty paths, URLs and protocol forms ("file:", "concat:", "subfile,"), ImageMagick's
// "|command", "@list" and "coder:path" forms, and paths outside the mounts.
bool nacl_io_page_path_allowed(const char* path);

#endif  // STAND_IN_HOOK_PAGE_PATH_H_
