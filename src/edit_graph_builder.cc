#include "edit_graph_builder.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <utility>

#include "edit_audio_source.h"
#include "utils.h"

namespace velmora {
namespace {

// One level of FFmpeg's backslash escaping, as av_get_token undoes it: a backslash before every
// special character, every backslash and every single quote, and before white space at either
// end of the text (which the parser would otherwise strip).
std::string EscapeLevel(const std::string& text, const std::string& special) {
  static const std::string kWhiteSpace = " \n\t\r";
  std::string escaped;
  escaped.reserve(text.size() * 2);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool at_either_end = i == 0 || i + 1 == text.size();
    if (special.find(c) != std::string::npos || c == '\\' || c == '\'' ||
        (at_either_end && kWhiteSpace.find(c) != std::string::npos)) {
      escaped += '\\';
    }
    escaped += c;
  }
  return escaped;
}

// A path as an option value inside a filter description: escaped first as the value of a
// "key=value:key=value" list, then as part of the description, so that the filter sees exactly
// the path and nothing in it can end the option, the filter or the chain.
std::string EscapeFilterPath(const std::string& path) {
  static const std::string kOptionValueSpecial = ":";
  static const std::string kDescriptionSpecial = "[],;\n";
  return EscapeLevel(EscapeLevel(path, kOptionValueSpecial), kDescriptionSpecial);
}

// Seconds as "%.3f" would write them in the C locale, whatever locale the process has set.
std::string SecondsText(double seconds) {
  char text[400];  // the largest double in fixed notation with three decimals fits
  const std::to_chars_result result =
      std::to_chars(text, text + sizeof text, seconds, std::chars_format::fixed, 3);
  return std::string(text, result.ptr);
}

}  // namespace

FilterSpec::FilterSpec(const std::string& filter_name, const std::string& output_label)
    : FilterSpec(filter_name, {}, output_label) {}

FilterSpec::FilterSpec(const std::string& filter_name,
                       const std::map<std::string, std::string>& filter_options,
                       const std::string& output_label)
    : name(filter_name), options(filter_options) {
  if (!output_label.empty()) outputs.push_back(output_label);
}

void FilterSpec::AddPrefix(const std::string& prefix) {
  name = prefix + name;
  for (std::string& label : inputs) label = prefix + label;
  for (std::string& label : outputs) label = prefix + label;
}

std::string LabelsToString(const std::vector<std::string>& labels) {
  std::string text;
  for (const std::string& label : labels) text += "[" + label + "]";
  return text;
}

std::string OptionsToString(const FilterSpec& filter) {
  if (filter.options.empty()) return std::string();
  // Sorted as whole "key=value" texts, not by key: "a-b=2" comes before "a=1".
  std::vector<std::string> pairs;
  for (const auto& [key, value] : filter.options) pairs.push_back(key + "=" + value);
  std::sort(pairs.begin(), pairs.end());
  std::string text = "=";
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) text += ":";
    text += pairs[i];
  }
  return text;
}

std::string FilterToString(const FilterSpec& filter) {
  return LabelsToString(filter.inputs) + filter.name + OptionsToString(filter) +
         LabelsToString(filter.outputs);
}

std::string ChainToString(const std::vector<FilterSpec>& chain) {
  std::string text;
  for (size_t i = 0; i < chain.size(); ++i) {
    if (i > 0) text += ",";
    text += FilterToString(chain[i]);
  }
  return text;
}

EditGraphBuilder::EditGraphBuilder(const EditConfig& config) : config_(config) {}

EditGraphBuilder::~EditGraphBuilder() = default;

boost::optional<std::string> EditGraphBuilder::Build() {
  VELMORA_DCHECK_THREAD(thread_checker_);
  const boost::optional<VideoMetadata> metadata =
      HasZeroByte() ? boost::none : ReadMetadata(config_.in_filename);
  if (!metadata) {
    fprintf(stderr, "Failed to read input metadata of \"%s\"\n", config_.in_filename.c_str());
    return boost::none;
  }
  return Build(*metadata);
}

bool EditGraphBuilder::HasZeroByte() const {
  // No file name holds a zero byte, and the libraries would read the path only up to it: a probe
  // would see another file, and the description would end there, without its trim or sound.
  return config_.in_filename.find('\0') != std::string::npos;
}

boost::optional<std::string> EditGraphBuilder::Build(const VideoMetadata& metadata) {
  VELMORA_DCHECK_THREAD(thread_checker_);
  if (HasZeroByte()) {
    fprintf(stderr, "Failed to read input metadata of \"%s\"\n", config_.in_filename.c_str());
    return boost::none;
  }
  // A GIF has no sound, so its edit reads none.
  has_audio_ = metadata.audio_streams > 0 && config_.out_format != OutFormat::kGif;

  AddSource();
  AddTrim();
  AddCrop();
  AddScale();
  return Serialize();
}

void EditGraphBuilder::AddSource() {
  VELMORA_DCHECK_THREAD(thread_checker_);
  video_chain_.push_back(
      FilterSpec("movie", {{"filename", EscapeFilterPath(config_.in_filename)}}, ""));
  if (!has_audio_) return;
  // The sound enters through the edit's own decoder, which converts every frame to one format; a
  // movie source would hand on a frame of another format than its header's, which no graph takes.
  FilterSpec source("anull", "");
  source.inputs.push_back(EditAudioSource::kInputLabel);
  audio_chain_.push_back(source);
}

void EditGraphBuilder::AddTrim() {
  VELMORA_DCHECK_THREAD(thread_checker_);
  if (!config_.trim) return;
  // A bound of 0 or less is not given; a trim without either still goes in, as the bare name.
  std::map<std::string, std::string> options;
  if (config_.trim->start > 0) options["start"] = SecondsText(config_.trim->start);
  if (config_.trim->end > 0) options["end"] = SecondsText(config_.trim->end);
  AddFilter(FilterSpec("trim", options, ""));
}

void EditGraphBuilder::AddCrop() {
  VELMORA_DCHECK_THREAD(thread_checker_);
  if (!config_.crop) return;
  const Rect& crop = *config_.crop;
  video_chain_.push_back(FilterSpec("crop",
                                    {{"w", std::to_string(crop.width)},
                                     {"h", std::to_string(crop.height)},
                                     {"x", std::to_string(crop.left)},
                                     {"y", std::to_string(crop.top)}},
                                    ""));
}

void EditGraphBuilder::AddScale() {
  VELMORA_DCHECK_THREAD(thread_checker_);
  if (!config_.scale) return;
  // Fits the picture into the box without enlarging it, keeping its aspect ratio. The escaped
  // comma keeps each min() inside its option when the description is parsed.
  const Size& scale = *config_.scale;
  video_chain_.push_back(FilterSpec("scale",
                                    {{"w", "min(" + std::to_string(scale.width) + "\\,iw)"},
                                     {"h", "min(" + std::to_string(scale.height) + "\\,ih)"},
                                     {"force_original_aspect_ratio", "decrease"}},
                                    ""));
}

void EditGraphBuilder::AddFilter(const FilterSpec& filter) {
  VELMORA_DCHECK_THREAD(thread_checker_);
  if (has_audio_) {
    FilterSpec audio(filter);
    audio.AddPrefix("a");
    audio_chain_.push_back(std::move(audio));
  }
  video_chain_.push_back(filter);
}

std::string EditGraphBuilder::Serialize() const {
  VELMORA_DCHECK_THREAD(thread_checker_);
  std::string text = ChainToString(video_chain_);
  if (!audio_chain_.empty()) text += ";" + ChainToString(audio_chain_);
  return text;
}

}  // namespace velmora
