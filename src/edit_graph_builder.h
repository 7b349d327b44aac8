// Writes the FFmpeg filter-graph description of an edit from its settings: a "movie" source that
// reads the input file, then the optional "trim", "crop" and "scale"; and, when the input has audio
// and the output is not a GIF, an audio chain that starts at the edit's own sound input
// ("[edit_audio]anull", fed by EditAudioSource) and has the matching "atrim". The edit job makes
// one builder per edit on its worker thread, calls Build once and drops it; nothing is shared.
//
// Text form: a filter is "[in]...name=opts[out]...", its options "key=value" texts sorted as whole
// texts and joined by ":"; a chain joins its filters by ","; the audio chain, when there is one,
// follows the video chain after ";". The sound input is the one pad label of an edit; the graph
// driver binds it to the edit's sound input and the chains' open ends by media type.
#ifndef VELMORA_EDIT_GRAPH_BUILDER_H_
#define VELMORA_EDIT_GRAPH_BUILDER_H_

#include <map>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "edit_config.h"
#include "thread_checker.h"

namespace velmora {

// One filter of a description. A plain record; copies are deep.
struct FilterSpec {
  // No options; `output_label` becomes the only output label unless it is empty.
  FilterSpec(const std::string& filter_name, const std::string& output_label);
  FilterSpec(const std::string& filter_name,
             const std::map<std::string, std::string>& filter_options,
             const std::string& output_label);
  FilterSpec(const FilterSpec& other) = default;
  FilterSpec& operator=(const FilterSpec& other) = default;
  ~FilterSpec() = default;

  // Puts `prefix` before the name and before every input and output label ("trim" -> "atrim").
  void AddPrefix(const std::string& prefix);

  std::string name;
  std::map<std::string, std::string> options;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
};

// The text of a chain, of one filter, of a label list and of a filter's options.
std::string ChainToString(const std::vector<FilterSpec>& chain);
std::string FilterToString(const FilterSpec& filter);
std::string LabelsToString(const std::vector<std::string>& labels);
std::string OptionsToString(const FilterSpec& filter);

class EditGraphBuilder {
 public:
  explicit EditGraphBuilder(const EditConfig& config);
  ~EditGraphBuilder();

  EditGraphBuilder(const EditGraphBuilder&) = delete;
  EditGraphBuilder& operator=(const EditGraphBuilder&) = delete;

  // The description of the edit; absent (after a line on standard error) when the input cannot be
  // probed. Call once (either form): a second call would append to the chains already built.
  boost::optional<std::string> Build();
  // The same for an input that the caller has probed: `metadata` is what it found.
  boost::optional<std::string> Build(const VideoMetadata& metadata);

  // The steps of Build, in the order it takes them.
  void AddSource();
  void AddTrim();
  void AddCrop();
  void AddScale();
  // Appends a filter that both media share: to the video chain, and with an "a" prefix to the
  // audio chain when there is audio.
  void AddFilter(const FilterSpec& filter);
  std::string Serialize() const;
  // Whether the description has an audio chain (known once Build has run).
  bool has_audio() const {
    VELMORA_DCHECK_THREAD(thread_checker_);
    return has_audio_;
  }

 private:
  bool HasZeroByte() const;

  EditConfig config_;
  bool has_audio_ = false;
  std::vector<FilterSpec> audio_chain_;
  std::vector<FilterSpec> video_chain_;
  ThreadChecker thread_checker_;
};

}  // namespace velmora

#endif  // VELMORA_EDIT_GRAPH_BUILDER_H_
