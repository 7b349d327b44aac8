// One edit run of the editing worker: the edit's settings, the graph driver that carries the input
// through the edit graph into the output file, and the input's duration. Build prepares the run
// (probe, graph description, GIF size guard, output writer, graph); Step then moves one frame at a
// time until IsDone; ProgressMs and TotalMs feed the progress reports.
//
// A member of the editing instance, made and destroyed with it; every method runs on the
// instance's worker thread. No lock.
#ifndef VELMORA_EDIT_JOB_H_
#define VELMORA_EDIT_JOB_H_

#include <cstdint>
#include <memory>

#include "edit_audio_source.h"
#include "edit_config.h"
#include "thread_checker.h"
#include "video_graph_filter.h"

namespace velmora {

class EditJob {
 public:
  EditJob();
  ~EditJob();
  EditJob(const EditJob&) = delete;
  EditJob& operator=(const EditJob&) = delete;

  // Prepares the run from config_. -1 for the failures the job finds itself (after a line on
  // standard error), else what VideoGraphFilter::InitFiltering returns. May be called again after
  // a failure, with new settings: every call that gets as far as the output writer uses a fresh
  // driver, so a retry after a failed graph configuration works like a first attempt.
  int Build();
  // The estimated GIF file size in bytes for an input picture of width x height lasting
  // duration_ms_, with the picture fitted under the scale limit.
  int64_t EstimateGifSize(int width, int height);
  // Moves one frame into the output writer; the step that ends both outputs finishes the file.
  // 0, or a negative error. Only while IsDone is false.
  int Step();
  bool IsDone();
  // Ends a run that will not be finished (a cancel): both outputs end, and the output writer goes
  // without closing, so that no partial file is left and a file already at the output path stays.
  void Abandon();
  // How far the output has come, from 0 at the trim's start to TotalMs.
  int64_t ProgressMs();
  int64_t TotalMs();

  // Filled by the instance before Build.
  EditConfig config_;

 private:
  friend class EditJobPeer;

  // The trim's start in the input, in milliseconds; 0 without one.
  int64_t TrimStartMs() const;

  std::unique_ptr<VideoGraphFilter> filter_;
  // The input's sound for the graph's audio chain; none for an input without sound or a GIF.
  // Destroyed before the graph that holds its buffer source.
  std::unique_ptr<EditAudioSource> audio_source_;
  int64_t duration_ms_ = 0;
  ThreadChecker thread_checker_;
};

}  // namespace velmora

#endif  // VELMORA_EDIT_JOB_H_
