#include "support/av_sync.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "support/media_fixture.h"

namespace velmora_test {

namespace {

constexpr int kDarkLuma = 16;
// Flash k is 100 + 20 k bright: far apart enough that the encoder's error of a flat picture
// (a few steps) keeps them apart, and all far from the dark picture.
constexpr int kFlashLuma = 100;
constexpr int kFlashLumaStep = 20;
constexpr int kFlashThreshold = (kDarkLuma + kFlashLuma) / 2;
// Beep k is a tone of 500 + 200 k Hz.
constexpr double kBeepHz = 500;
constexpr double kBeepHzStep = 200;
constexpr double kBeepAmplitude = 12000;
// A beep begins where the sound first exceeds a quarter of its height after a quiet of at least
// this long; it ends before a quiet of kBeepGap.
constexpr double kBeepThreshold = kBeepAmplitude / 4;
constexpr double kQuietBeforeBeep = 0.3;
constexpr double kBeepGap = 0.03;

int64_t Floor(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

int CodeOf(int64_t scene_ms) {
  const int64_t second = Floor(scene_ms, kSyncPeriodMs);
  return static_cast<int>(((second % kSyncCodes) + kSyncCodes) % kSyncCodes);
}

bool InMark(int64_t scene_ms) {
  return scene_ms - Floor(scene_ms, kSyncPeriodMs) * kSyncPeriodMs < kSyncMarkMs;
}

// The lines of a command's output, each split at its commas.
std::vector<std::vector<std::string>> CsvLines(const std::string& text) {
  std::vector<std::vector<std::string>> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<std::string> fields;
    std::istringstream fields_in(line);
    std::string field;
    while (std::getline(fields_in, field, ',')) fields.push_back(field);
    lines.push_back(fields);
  }
  return lines;
}

// The first video stream: each picture's time and mean luma.
bool ReadPictures(const std::string& host_path, std::vector<double>* times,
                  std::vector<double>* lumas, std::string* error) {
  const auto size =
      CsvLines(RunCommand("ffprobe -v error -select_streams v:0 -show_entries "
                          "stream=width,height -of csv=p=0 " +
                          ShellQuote(host_path)));
  if (size.empty() || size[0].size() < 2) {
    *error = "no picture stream";
    return false;
  }
  const size_t width = std::strtoul(size[0][0].c_str(), nullptr, 10);
  const size_t height = std::strtoul(size[0][1].c_str(), nullptr, 10);
  const size_t luma_bytes = width * height;
  const size_t picture_bytes = luma_bytes + 2 * ((width + 1) / 2) * ((height + 1) / 2);
  for (const auto& fields : CsvLines(RunCommand(
           "ffprobe -v error -select_streams v:0 -show_entries frame=pts_time -of csv=p=0 " +
           ShellQuote(host_path)))) {
    times->push_back(std::atof(fields[0].c_str()));
  }
  // Every picture as it was decoded, none repeated or left out for a steady rate, and its luma
  // as it is (a conversion to grey would stretch it to the full range).
  const std::string i420 =
      RunCommand("ffmpeg -nostdin -v error -i " + ShellQuote(host_path) +
                 " -map 0:v:0 -fps_mode passthrough -f rawvideo -pix_fmt yuv420p -");
  if (luma_bytes == 0 || i420.size() != picture_bytes * times->size()) {
    *error = "decoded " + std::to_string(i420.size()) + " bytes of picture for " +
             std::to_string(times->size()) + " pictures of " + std::to_string(width) + "x" +
             std::to_string(height);
    return false;
  }
  for (size_t i = 0; i < times->size(); ++i) {
    uint64_t sum = 0;
    for (size_t at = i * picture_bytes; at < i * picture_bytes + luma_bytes; ++at) {
      sum += static_cast<uint8_t>(i420[at]);
    }
    lumas->push_back(static_cast<double>(sum) / luma_bytes);
  }
  return true;
}

// The first audio stream's first channel, each sample with its time.
bool ReadSound(const std::string& host_path, std::vector<double>* times,
               std::vector<int16_t>* samples, int* sample_rate, std::string* error) {
  const auto format =
      CsvLines(RunCommand("ffprobe -v error -select_streams a:0 -show_entries "
                          "stream=sample_rate,channels -of csv=p=0 " +
                          ShellQuote(host_path)));
  if (format.empty() || format[0].size() < 2) {
    *error = "no sound stream";
    return false;
  }
  *sample_rate = std::atoi(format[0][0].c_str());
  const int channels = std::atoi(format[0][1].c_str());
  if (*sample_rate <= 0 || channels <= 0) {
    *error = "no sound format";
    return false;
  }
  // Each decoded frame places its samples: a gap between frames stays a gap.
  std::vector<std::pair<double, int64_t>> frames;
  int64_t total = 0;
  for (const auto& fields : CsvLines(RunCommand("ffprobe -v error -select_streams a:0 "
                                                "-show_entries frame=pts_time,nb_samples "
                                                "-of csv=p=0 " +
                                                ShellQuote(host_path)))) {
    if (fields.size() < 2) continue;
    frames.emplace_back(std::atof(fields[0].c_str()), std::atoll(fields[1].c_str()));
    total += frames.back().second;
  }
  const std::string pcm = RunCommand("ffmpeg -nostdin -v error -i " + ShellQuote(host_path) +
                                     " -map 0:a:0 -f s16le -acodec pcm_s16le -");
  const size_t frame_bytes = sizeof(int16_t) * channels;
  if (pcm.size() != static_cast<size_t>(total) * frame_bytes) {
    *error = "decoded " + std::to_string(pcm.size()) + " bytes of sound for " +
             std::to_string(total) + " samples";
    return false;
  }
  size_t at = 0;
  for (const auto& frame : frames) {
    for (int64_t i = 0; i < frame.second; ++i, at += frame_bytes) {
      int16_t sample;
      std::memcpy(&sample, pcm.data() + at, sizeof sample);
      samples->push_back(sample);
      times->push_back(frame.first + static_cast<double>(i) / *sample_rate);
    }
  }
  return true;
}

}  // namespace

uint8_t SyncPictureLuma(int64_t scene_ms) {
  if (!InMark(scene_ms)) return kDarkLuma;
  return static_cast<uint8_t>(kFlashLuma + kFlashLumaStep * CodeOf(scene_ms));
}

int16_t SyncToneSample(int64_t scene_sample, int sample_rate) {
  const int64_t scene_ms = Floor(scene_sample * 1000, sample_rate);
  if (!InMark(scene_ms)) return 0;
  const int64_t period_samples = kSyncPeriodMs * sample_rate / 1000;
  const int64_t into_beep = scene_sample - Floor(scene_sample, period_samples) * period_samples;
  const double hz = kBeepHz + kBeepHzStep * CodeOf(scene_ms);
  return static_cast<int16_t>(
      std::lround(kBeepAmplitude * std::sin(2 * M_PI * hz * into_beep / sample_rate)));
}

std::vector<int16_t> SyncTone(int64_t first_sample, int samples_per_channel, int sample_rate,
                              int channels) {
  std::vector<int16_t> samples;
  samples.reserve(static_cast<size_t>(samples_per_channel) * channels);
  for (int i = 0; i < samples_per_channel; ++i) {
    const int16_t value = SyncToneSample(first_sample + i, sample_rate);
    for (int c = 0; c < channels; ++c) samples.push_back(value);
  }
  return samples;
}

std::string SyncPictureSource(int width, int height, int fps) {
  std::ostringstream out;
  // The picture is flat: worked out on a few pixels and scaled up, it keeps pace at any size.
  out << "color=c=black:s=16x16:r=" << fps << ",format=yuv420p,geq=lum='if(lt(mod(T*1000,"
      << kSyncPeriodMs << ")," << kSyncMarkMs << ")," << kFlashLuma << "+" << kFlashLumaStep
      << "*mod(floor(T*1000/" << kSyncPeriodMs << ")," << kSyncCodes << ")," << kDarkLuma
      << ")':cb=128:cr=128,scale=" << width << ":" << height << ":flags=neighbor";
  return out.str();
}

std::string SyncToneSource(int sample_rate) {
  std::ostringstream out;
  out << "aevalsrc='if(lt(mod(t*1000," << kSyncPeriodMs << ")," << kSyncMarkMs << "),"
      << kBeepAmplitude / 32768 << "*sin(2*PI*(" << kBeepHz << "+" << kBeepHzStep
      << "*mod(floor(t*1000/" << kSyncPeriodMs << ")," << kSyncCodes << "))*(t-" << kSyncPeriodMs
      << "/1000*floor(t*1000/" << kSyncPeriodMs << "))),0)':s=" << sample_rate;
  return out.str();
}

SyncMarks ReadSyncMarks(const std::string& host_path) {
  SyncMarks marks;
  std::vector<double> picture_times, lumas;
  if (!ReadPictures(host_path, &picture_times, &lumas, &marks.error)) return marks;
  std::vector<double> sound_times;
  std::vector<int16_t> samples;
  if (!ReadSound(host_path, &sound_times, &samples, &marks.sample_rate, &marks.error)) return marks;
  if (picture_times.empty() || samples.empty()) {
    marks.error = "no pictures or no sound";
    return marks;
  }
  marks.last_picture = picture_times.back();
  marks.sound_end = sound_times.back() + 1.0 / marks.sample_rate;

  for (size_t i = 1; i < lumas.size(); ++i) {
    if (lumas[i] > kFlashThreshold && lumas[i - 1] <= kFlashThreshold) {
      const long code = std::lround((lumas[i] - kFlashLuma) / kFlashLumaStep);
      marks.flashes.push_back({picture_times[i], static_cast<int>(code)});
    }
  }

  // Beeps: the first loud sample after a quiet; its pitch from the zero crossings up to the end
  // of the beep.
  double last_loud = -1e9;
  bool in_beep = false;
  size_t beep_start = 0;
  const auto finish_beep = [&](size_t end) {
    int crossings = 0;
    for (size_t i = beep_start + 1; i < end; ++i) {
      if ((samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
    }
    const double seconds = sound_times[end - 1] - sound_times[beep_start];
    const double hz = seconds > 0 ? crossings / (2 * seconds) : 0;
    const long code = std::lround((hz - kBeepHz) / kBeepHzStep);
    marks.beeps.push_back({sound_times[beep_start], static_cast<int>(code)});
  };
  size_t last_loud_index = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    const bool loud = std::abs(static_cast<double>(samples[i])) > kBeepThreshold;
    if (in_beep && sound_times[i] - last_loud > kBeepGap) {
      finish_beep(last_loud_index + 1);
      in_beep = false;
    }
    if (!loud) continue;
    // The sound at the file's start is already in a beep whose beginning is not in the file.
    if (!in_beep && sound_times[i] - last_loud > kQuietBeforeBeep &&
        sound_times[i] - sound_times[0] > kQuietBeforeBeep / 10) {
      in_beep = true;
      beep_start = i;
    }
    last_loud = sound_times[i];
    last_loud_index = i;
  }
  if (in_beep) finish_beep(last_loud_index + 1);
  return marks;
}

std::vector<SyncPair> PairBeepsWithFlashes(const SyncMarks& marks) {
  const double half_period = kSyncPeriodMs / 2000.0;
  std::vector<SyncPair> pairs;
  for (const SyncMark& beep : marks.beeps) {
    SyncPair pair;
    pair.beep = beep;
    for (const SyncMark& flash : marks.flashes) {
      const double offset = beep.time - flash.time;
      if (flash.code != beep.code || std::fabs(offset) >= half_period) continue;
      if (!pair.paired || std::fabs(offset) < std::fabs(pair.offset)) pair.offset = offset;
      pair.paired = true;
    }
    pairs.push_back(pair);
  }
  return pairs;
}

double LargestOffset(const std::vector<SyncPair>& pairs) {
  double largest = 0;
  for (const SyncPair& pair : pairs) {
    if (pair.paired) largest = std::max(largest, std::fabs(pair.offset));
  }
  return largest;
}

}  // namespace velmora_test
