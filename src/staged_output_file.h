// The file of an output writer while it is being written: under a name of its own beside the
// output path (the file name with ".part", and a number when that is taken), moved over the path
// only when the writer says it is complete. Until then whatever is at the output path stays as it
// was, and a run that fails or is abandoned leaves no half-written file: the staged file is
// removed with its owner.
//
// Owned by one output writer and used on that writer's thread only.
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

  // Creates an empty file beside the output path under a name no other file has, so that nothing
  // else takes that name while the writer fills it. 0, or a negative errno value (the output
  // path is a directory, the directory takes no new file).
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

 private:
  std::string path_;
  std::string staged_path_;
};

}  // namespace velmora

#endif  // VELMORA_STAGED_OUTPUT_FILE_H_
