#include "staged_output_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

namespace velmora {

namespace {

// The name of every staged file begins so; a page path with a part that does is refused.
constexpr char kStagedPrefix[] = ".velmora-staging.";
// Far more writers than run at once in one folder; bounds the search in a folder that refuses
// every new file for a reason other than the name, and the look for abandoned ones.
constexpr int kMostStaged = 64;

std::string StagedName(const std::string& directory, int n) {
  return directory + kStagedPrefix + std::to_string(n);
}

int LockWaiting(int fd) {
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return -errno;
  }
  return 0;
}

}  // namespace

StagedOutputFile::StagedOutputFile(const std::string& path) : path_(path) {}

StagedOutputFile::~StagedOutputFile() { Discard(); }

int StagedOutputFile::Stage() {
  Discard();
  if (NamesStagedFile(path_)) return -EACCES;
  const size_t slash = path_.rfind('/');
  const std::string directory = path_.substr(0, slash + 1);
  // The staged file's own name is short: a name the folder cannot take is found here, before the
  // run, and not by the move at its end.
  if (path_.size() - directory.size() > NAME_MAX) return -ENAMETOOLONG;
  struct stat existing;
  if (stat(path_.c_str(), &existing) == 0) {
    // A rename would fail on a directory only once the whole output is written.
    if (S_ISDIR(existing.st_mode)) return -EISDIR;
  } else if (errno != ENOENT) {
    return -errno;
  }

  // The folder's lock keeps a writer that looks for abandoned staged files from taking one that
  // another writer has just made and not yet locked.
  const int folder = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return -errno;
  int err = LockWaiting(folder);
  if (err == 0) {
    RemoveAbandoned(directory);
    err = -EEXIST;
    for (int n = 0; n < kMostStaged && err == -EEXIST; ++n) {
      const std::string candidate = StagedName(directory, n);
      constexpr mode_t kFileMode = 0666;
      const int fd = open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
      if (fd < 0) {
        err = -errno;
        continue;
      }
      if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        err = -errno;
        unlink(candidate.c_str());
        close(fd);
        break;
      }
      lock_fd_ = fd;
      staged_path_ = candidate;
      err = 0;
    }
  }
  close(folder);
  return err;
}

void StagedOutputFile::RemoveAbandoned(const std::string& directory) {
  for (int n = 0; n < kMostStaged; ++n) {
    const std::string candidate = StagedName(directory, n);
    const int fd = open(candidate.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // A writer holds its staged file locked until it has moved or removed it. One that could be
    // locked here is still at its name only when its writer went without either.
    struct stat held;
    struct stat named;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &held) == 0 &&
        lstat(candidate.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      unlink(candidate.c_str());
    }
    close(fd);
  }
}

int StagedOutputFile::MoveIntoPlace() {
  if (!staged()) return -ENOENT;
  if (rename(staged_path_.c_str(), path_.c_str()) != 0) {
    const int err = -errno;
    Discard();
    return err;
  }
  staged_path_.clear();
  close(lock_fd_);
  lock_fd_ = -1;
  return 0;
}

void StagedOutputFile::Discard() {
  if (!staged()) return;
  // Removed while still locked, so that no other writer takes it for abandoned in between.
  unlink(staged_path_.c_str());
  staged_path_.clear();
  close(lock_fd_);
  lock_fd_ = -1;
}

int StagedOutputFile::CheckStageable(const std::string& path) {
  StagedOutputFile probe(path);
  return probe.Stage();
}

bool StagedOutputFile::NamesStagedFile(const std::string& path) {
  constexpr size_t kPrefixLength = sizeof kStagedPrefix - 1;
  // Every part counts: the storage resolves "." and ".." by the text, so that a staged file's
  // name followed by "/." still reaches it.
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (path.substr(start, end - start).compare(0, kPrefixLength, kStagedPrefix) == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace velmora
