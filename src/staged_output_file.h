// The file of an output writer while it is being written: in the output's own folder under a
// reserved name, ".velmora-staging." and a number, moved over the output path only when the writer
// says it is complete. Until then whatever is at the output path stays as it was, and a run that
// fails or is abandoned leaves no half-written file: the staged file is removed with its owner.
//
// No page path may name a staged file (NamesStagedFile), so neither a page nor a second worker on
// the same storage can read it, write to it, or move another file over it. The writer holds an
// exclusive lock on its staged file for as long as it has one; a staged file that nobody holds
// (its worker was killed) is removed by the next Stage in that folder.
//
// Owned by one output writer and used where that writer opens and closes its file, one thread at a
// time: a recording's writer does so on the pipeline thread and is destroyed, with any file still
// staged, on the worker thread after the pipeline is done with it.
#ifndef VELMORA_STAGED_OUTPUT_FILE_H_
#define VELMORA_STAGED_OUTPUT_FILE_H_

#include <string>

namespace velmora {

class StagedOutputFile {
 public:
  // `path` is the page path of the output, already allowed by the page-path check.
  explicit StagedOutputFile(const std::string& path);
  // Removes the staged file when it never moved into place.
  ~StagedOutputFile();
  StagedOutputFile(const StagedOutputFile&) = delete;
  StagedOutputFile& operator=(const StagedOutputFile&) = delete;

  // Checks that a file can be written at the output path, then creates an empty staged file for
  // it. 0, or a negative errno value: the output path is a directory, names a staged file, has a
  // name longer than the file system takes, lies in a folder that does not exist or takes no new
  // file.
  int Stage();
  // Whether a staged file exists (Stage succeeded and neither MoveIntoPlace nor Discard followed).
  bool staged() const { return !staged_path_.empty(); }
  // Where the writer writes while the file is staged.
  const std::string& staged_path() const { return staged_path_; }
  // Moves the staged file over the output path: the output is complete. 0, or a negative errno
  // value after which the staged file is removed and the output path keeps what it had.
  int MoveIntoPlace();
  // Removes the staged file, if any.
  void Discard();

  // 0 when a staged file could be made for `path` now (made and removed again), else the negative
  // errno value that Stage would give: a writer that writes only at its end asks this first, so
  // that an output that cannot be written is refused before the run.
  static int CheckStageable(const std::string& path);
  // Whether a page path names a staged file, or reaches through one: such a path is refused as an
  // input and as an output.
  static bool NamesStagedFile(const std::string& path);

 private:
  // Removes the staged files of `directory` that no writer holds. The caller holds the folder's
  // lock.
  static void RemoveAbandoned(const std::string& directory);

  std::string path_;
  std::string staged_path_;
  // The staged file, opened and locked for as long as it is staged; -1 without one.
  int lock_fd_ = -1;
};

}  // namespace velmora

#endif  // VELMORA_STAGED_OUTPUT_FILE_H_
