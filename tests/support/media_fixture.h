// What the tests and the benchmarks share: running commands (ffmpeg to make media, ffprobe to read
// it back from outside), capturing what the system writes to its standard streams, and a storage
// directory with the two html5 mounts in place. Free of any test framework: a failure that no
// result can carry goes to the failure reporter, which the tests' main makes a failure of the
// running test.
#ifndef VELMORA_TESTS_SUPPORT_MEDIA_FIXTURE_H_
#define VELMORA_TESTS_SUPPORT_MEDIA_FIXTURE_H_

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <json/json.h>

namespace velmora_test {

// Where a fixture reports a failure that its caller has no result for (media that ffmpeg could
// not make, a child's sanitizer report). Until one is set, the text goes to standard error.
using FailureReporter = void (*)(const std::string& text);
void SetFailureReporter(FailureReporter reporter);
void ReportFailure(const std::string& text);

// Quotes a word for /bin/sh.
std::string ShellQuote(const std::string& word);

// Runs a shell command; returns its standard output. `status` gets the exit status when given.
std::string RunCommand(const std::string& command, int* status = nullptr);

// The bytes of a file; empty when it cannot be read.
std::string ReadFileBytes(const std::string& path);

// The names of the entries of a directory.
std::set<std::string> FileNames(const std::string& dir);

// Runs ffmpeg quietly with `args` (inputs, settings, output) to make test media; a failure is
// reported (see ReportFailure) with ffmpeg's text.
void MakeMedia(const std::string& args);

// ffprobe's -show_format -show_streams of a file, as JSON ("streams" is an array, "format" an
// object); a null value when ffprobe fails.
Json::Value Probe(const std::string& host_path);

// The first stream of the given codec_type ("video", "audio") in a Probe result, or null.
Json::Value ProbeStream(const Json::Value& probe, const std::string& codec_type);

// Decodes the whole file with ffmpeg and returns what ffmpeg wrote at level error (empty: the file
// decodes cleanly). `status` gets ffmpeg's exit status.
std::string DecodeErrors(const std::string& host_path, int* status);

// Number of decoded video frames (ffprobe -count_frames) of the first video stream.
int CountVideoFrames(const std::string& host_path);

// The presentation times (seconds) of the first video stream's frames, in file order.
std::vector<double> VideoFrameTimes(const std::string& host_path);

// Number of decoded audio samples per channel of the first audio stream.
int64_t CountAudioSamples(const std::string& host_path);

// The number of channels of the first audio stream and the loudest sample of all of them in dB
// below full scale (ffmpeg's volumedetect; -1000 for no sound or no audio stream).
struct SoundLevel {
  int channels = 0;
  double peak_db = -1000;
};
SoundLevel MeasureSound(const std::string& host_path);

// The presentation times (seconds) of the first audio stream's frames, in file order.
std::vector<double> AudioFrameTimes(const std::string& host_path);

// The size of every decoded picture of the first video stream, in order, as "WIDTHxHEIGHT".
std::vector<std::string> VideoFrameSizes(const std::string& host_path);

// Rewrites a WebM file's header so that it claims pictures of claimed_width x claimed_height
// instead of their real width x height (the pictures stay as they are). Each claimed number must
// take as many bytes as the real one; false when the header does not hold the real size so.
bool ClaimPictureSize(const std::string& host_path, int width, int height, int claimed_width,
                      int claimed_height);

// Overwrites the first four bytes of the first video stream's packet number `packet_index` (in
// file order) with 0xff, which in an MP4 makes its first H.264 unit claim a size far beyond the
// packet, so that the decoder refuses it. False when there is no such packet.
bool CorruptVideoPacket(const std::string& host_path, int packet_index);

// Indexes of the first video stream's packets that are marked as key frames, in file order.
std::vector<int> KeyFramePackets(const std::string& host_path);

// An intra-only recording: `seconds` of 320 x 240 MJPEG at 25 pictures a second, every one an I
// picture, with a Vorbis tone, in Matroska. Returns what ffmpeg wrote on failure, else empty.
std::string MakeIntraOnlyRecording(const std::string& host_path, int seconds);

// One decoded picture as packed RGB24 (width * height * 3 bytes); empty on failure.
struct RgbPicture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;
  // The pixel at (x, y) as 0xRRGGBB.
  uint32_t At(int x, int y) const;
};
RgbPicture DecodePicture(const std::string& host_path, int frame_index);

// True when two 0xRRGGBB colours differ by at most `tolerance` in every channel.
bool ColorNear(uint32_t a, uint32_t b, int tolerance);

// Captures what is written to a file descriptor (1 or 2) between construction and Finish(),
// including what FFmpeg and ImageMagick write through the C library.
class FdCapture {
 public:
  explicit FdCapture(int fd);
  ~FdCapture();
  // Stops capturing and returns the bytes written.
  std::string Finish();

 private:
  int fd_;
  int saved_ = -1;
  std::string path_;
  bool finished_ = false;
};

// Points the descriptor of this process that has `host_path` open at /dev/full, so that every
// later write to it fails as on a full disk; false when no descriptor has it open.
bool FillDiskUnder(const std::string& host_path);

// A fresh storage directory with "/html5_persistent" and "/html5_temporary" mounted in it; removed
// again by the destructor.
class TempStorage {
 public:
  TempStorage();
  ~TempStorage();
  const std::string& root() const { return root_; }
  // The file on this machine that a page path such as "/html5_persistent/a.webm" stands for.
  std::string Host(const std::string& page_path) const;

 private:
  std::string root_;
};

// A fresh temporary directory, removed again by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace velmora_test

#endif  // VELMORA_TESTS_SUPPORT_MEDIA_FIXTURE_H_
