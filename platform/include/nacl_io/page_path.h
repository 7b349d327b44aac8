// The one check of a path that a page gave. The browser's sandbox let a page reach only its HTML5
// file system; this keeps that promise wherever the system hands a page's path to FFmpeg or
// ImageMagick.
#ifndef NACL_IO_PAGE_PATH_H_
#define NACL_IO_PAGE_PATH_H_

// True when `path` is an absolute path inside a mounted html5fs file system once "." and ".." are
// resolved, and does not leave the storage directory through a link. Everything else is refused:
// relative and empty paths, URLs and protocol forms ("file:", "concat:", "subfile,"), ImageMagick's
// "|command", "@list" and "coder:path" forms, and paths outside the mounts.
bool nacl_io_page_path_allowed(const char* path);

#endif  // NACL_IO_PAGE_PATH_H_
