#include "staged_output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>

namespace velmora {

StagedOutputFile::StagedOutputFile(const std::string& path) : path_(path) {}

StagedOutputFile::~StagedOutputFile() { Discard(); }

int StagedOutputFile::Stage() {
  Discard();
  struct stat existing;
  // A rename would fail on a directory only once the whole output is written.
  if (stat(path_.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) return -EISDIR;
  const size_t slash = path_.rfind('/');
  const std::string directory = path_.substr(0, slash + 1);
  const std::string name = path_.substr(slash + 1);
  constexpr mode_t kFileMode = 0666;
  // Far more than a page makes beside one output; bounds the search in a directory that refuses
  // every new file for a reason other than the name.
  constexpr int kMostAttempts = 1000;
  for (int n = 0; n < kMostAttempts; ++n) {
    const std::string suffix = ".part" + (n > 0 ? std::to_string(n) : std::string());
    // Shortened where the suffix would make the name longer than a file name may be.
    const std::string candidate =
        directory + name.substr(0, std::min(name.size(), NAME_MAX - suffix.size())) + suffix;
    const int fd = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
    if (fd >= 0) {
      close(fd);
      staged_path_ = candidate;
      return 0;
    }
    if (errno != EEXIST) return -errno;
  }
  return -EEXIST;
}

int StagedOutputFile::MoveIntoPlace() {
  if (!staged()) return -ENOENT;
  if (rename(staged_path_.c_str(), path_.c_str()) != 0) {
    const int err = -errno;
    Discard();
    return err;
  }
  staged_path_.clear();
  return 0;
}

void StagedOutputFile::Discard() {
  if (!staged()) return;
  unlink(staged_path_.c_str());
  staged_path_.clear();
}

int StagedOutputFile::CheckStageable(const std::string& path) {
  StagedOutputFile probe(path);
  return probe.Stage();
}

}  // namespace velmora
