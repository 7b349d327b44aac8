/*
 * Drives the ffmpeg and ffprobe command-line tools through a shell to make, probe, decode and
 * damage test media, parsing their text or JSON output into values, with each path passed through
 * ShellQuote. Problems that should fail a test go through a replaceable reporter, which prints to
 * standard error until a test sets its own. It also patches Matroska headers byte for byte,
 * redirects file descriptors into temporary files, and gives temporary directories and storage
 * that are removed when their objects end.
 */
#include "support/media_fixture.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "stand_in/storage.h"

namespace velmora_test {

namespace {

void PrintFailure(const std::string& text) { fprintf(stderr, "%s\n", text.c_str()); }

// Atomic, so a reporter may be set on one thread and used on another.
std::atomic<FailureReporter> failure_reporter{&PrintFailure};

}  // namespace

void SetFailureReporter(FailureReporter reporter) { failure_reporter = reporter; }

void ReportFailure(const std::string& text) { failure_reporter.load()(text); }

// Wraps the word in single quotes and writes each quote inside as '\'', so it's becomes 'it'\''s'
// and the shell passes it on as one unchanged argument.
std::string ShellQuote(const std::string& word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Only the command's standard output is captured, so callers append 2>&1 to get its messages;
// `status` is -1 when popen fails or the command did not exit normally.
std::string RunCommand(const std::string& command, int* status) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    if (status) *status = -1;
    return output;
  }
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  const int raw = pclose(pipe);
  if (status) *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return output;
}

Json::Value Probe(const std::string& host_path) {
  int status = 0;
  const std::string out = RunCommand(
      "ffprobe -v error -show_format -show_streams -of json " + ShellQuote(host_path), &status);
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(out);
  // A failing ffprobe or unparsable output gives a null value, which ProbeStream and its callers
  // treat as having no stream.
  if (status != 0 || !Json::parseFromStream(builder, in, &root, &errors)) return Json::Value();
  return root;
}

Json::Value ProbeStream(const Json::Value& probe, const std::string& codec_type) {
  // The first stream of that codec_type wins; a null probe has no streams to iterate and gives
  // null.
  for (const auto& stream : probe["streams"]) {
    if (stream["codec_type"].asString() == codec_type) return stream;
  }
  return Json::Value();
}

std::string DecodeErrors(const std::string& host_path, int* status) {
  // Decoded in the file's own time base: by default ffmpeg counts in ticks of the frame rate it
  // guesses, which for a sparse recording merges pictures that lie a few milliseconds apart and
  // reports them as out of order.
  return RunCommand(
      "ffmpeg -nostdin -v error -i " + ShellQuote(host_path) + " -enc_time_base -1 -f null - 2>&1",
      status);
}

int CountVideoFrames(const std::string& host_path) {
  const std::string out = RunCommand(
      "ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=nb_read_frames "
      "-of csv=p=0 " +
      ShellQuote(host_path));
  // atoi gives 0 when ffprobe prints nothing, as for a file without video.
  return atoi(out.c_str());
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::set<std::string> FileNames(const std::string& dir) {
  std::set<std::string> names;
  // directory_iterator throws std::filesystem::filesystem_error when `dir` cannot be read.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

void MakeMedia(const std::string& args) {
  int status = -1;
  // `args` reaches the shell unquoted, so callers quote paths themselves; ffmpeg's messages are
  // kept only to explain a failure.
  const std::string out = RunCommand("ffmpeg -nostdin -v error -y " + args + " 2>&1", &status);
  if (status != 0) ReportFailure("could not make test media: " + out);
}

std::vector<std::string> VideoFrameSizes(const std::string& host_path) {
  const std::string out = RunCommand(
      "ffprobe -v error -select_streams v:0 -show_entries frame=width,height -of csv=p=0:s=x " +
      ShellQuote(host_path));
  std::istringstream in(out);
  std::vector<std::string> sizes;
  std::string line;
  while (std::getline(in, line)) sizes.push_back(line);
  return sizes;
}

namespace {

// The bytes of a Matroska unsigned-integer element: its one-byte id, its size as a one-byte
// length code, and the value big-endian in the fewest bytes.
std::string EbmlUnsigned(unsigned char id, unsigned value) {
  // Example: id 0xB0 with 320 (0x140) gives B0 82 01 40.
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>(value & 0xff));
    value >>= 8;
  } while (value);
  return std::string(1, static_cast<char>(id)) +
         static_cast<char>(0x80 | static_cast<unsigned char>(digits.size())) + digits;
}

// Replaces the one occurrence of `from` in `bytes` by `to`, of the same length.
bool ReplaceOnce(std::string* bytes, const std::string& from, const std::string& to) {
  const size_t at = bytes->find(from);
  // Refuses a replacement of another length, so the element sizes in the file stay valid, and
  // refuses when `from` occurs zero or several times, so no other bytes change.
  if (from.size() != to.size() || at == std::string::npos ||
      bytes->find(from, at + 1) != std::string::npos) {
    return false;
  }
  bytes->replace(at, from.size(), to);
  return true;
}

}  // namespace

bool ClaimPictureSize(const std::string& host_path, int width, int height, int claimed_width,
                      int claimed_height) {
  constexpr unsigned char kPixelWidth = 0xB0;
  constexpr unsigned char kPixelHeight = 0xBA;
  std::ifstream in(host_path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  // Both values must keep their byte count: 240 to 255 stays one byte (BA 81 F0 to BA 81 FF) and
  // 320 to 16383 stays two (B0 82 01 40 to B0 82 3F FF); on refusal the file is not rewritten.
  if (!ReplaceOnce(&bytes, EbmlUnsigned(kPixelWidth, width),
                   EbmlUnsigned(kPixelWidth, claimed_width)) ||
      !ReplaceOnce(&bytes, EbmlUnsigned(kPixelHeight, height),
                   EbmlUnsigned(kPixelHeight, claimed_height))) {
    return false;
  }
  std::ofstream out(host_path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

namespace {

// The presentation times of the frames of one stream ("v:0", "a:0"), in file order.
std::vector<double> FrameTimes(const std::string& host_path, const std::string& stream) {
  const std::string out =
      RunCommand("ffprobe -v error -select_streams " + stream +
                 " -show_entries frame=pts_time -of csv=p=0 " + ShellQuote(host_path));
  std::istringstream in(out);
  std::vector<double> times;
  std::string line;
  while (std::getline(in, line)) {
    // Empty lines are skipped, so a trailing newline adds no zero time.
    if (!line.empty()) times.push_back(atof(line.c_str()));
  }
  return times;
}

}  // namespace

std::vector<double> VideoFrameTimes(const std::string& host_path) {
  return FrameTimes(host_path, "v:0");
}

int64_t CountAudioSamples(const std::string& host_path) {
  // Summing nb_samples over decoded frames counts what a player would hear.
  const std::string out = RunCommand(
      "ffprobe -v error -select_streams a:0 -show_entries frame=nb_samples -of csv=p=0 " +
      ShellQuote(host_path));
  std::istringstream in(out);
  int64_t total = 0;
  std::string line;
  while (std::getline(in, line)) total += atoll(line.c_str());
  return total;
}

SoundLevel MeasureSound(const std::string& host_path) {
  SoundLevel level;
  const Json::Value audio = ProbeStream(Probe(host_path), "audio");
  if (audio.isNull()) return level;
  level.channels = audio["channels"].asInt();
  // volumedetect prints its result at info level on standard error, hence -v info and 2>&1;
  // peak_db keeps its default when no max_volume line appears.
  const std::string out = RunCommand("ffmpeg -nostdin -v info -i " + ShellQuote(host_path) +
                                     " -map 0:a:0 -af volumedetect -f null - 2>&1");
  const size_t at = out.find("max_volume: ");
  if (at != std::string::npos) level.peak_db = atof(out.c_str() + at + strlen("max_volume: "));
  return level;
}

std::vector<double> AudioFrameTimes(const std::string& host_path) {
  return FrameTimes(host_path, "a:0");
}

bool CorruptVideoPacket(const std::string& host_path, int packet_index) {
  const std::string out =
      RunCommand("ffprobe -v error -select_streams v:0 -show_entries packet=pos -of csv=p=0 " +
                 ShellQuote(host_path));
  std::istringstream in(out);
  std::string pos;
  // Stops at the packet with that index and overwrites four bytes at the file position ffprobe
  // gave for it; false when the stream has fewer packets.
  for (int index = 0; std::getline(in, pos); ++index) {
    if (index != packet_index) continue;
    std::fstream file(host_path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(atoll(pos.c_str()));
    file.write("\xff\xff\xff\xff", 4);
    return static_cast<bool>(file);
  }
  return false;
}

std::vector<int> KeyFramePackets(const std::string& host_path) {
  const std::string out =
      RunCommand("ffprobe -v error -select_streams v:0 -show_entries packet=flags -of csv=p=0 " +
                 ShellQuote(host_path));
  std::istringstream in(out);
  std::vector<int> keys;
  std::string flags;
  for (int index = 0; std::getline(in, flags); ++index) {
    // Indices count video packets in file order, as CorruptVideoPacket does, so one can be passed
    // to the other.
    if (flags.find('K') != std::string::npos) keys.push_back(index);
  }
  return keys;
}

std::string MakeIntraOnlyRecording(const std::string& host_path, int seconds) {
  const std::string length = std::to_string(seconds);
  int status = -1;
  const std::string out = RunCommand(
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25:duration=" + length +
          " -f lavfi -i sine=duration=" + length +
          " -c:v mjpeg -q:v 5 -c:a libvorbis -f matroska " + ShellQuote(host_path) + " 2>&1",
      &status);
  // An empty string means success; otherwise the text carries ffmpeg's exit status and output.
  return status == 0 ? std::string() : "ffmpeg failed (" + std::to_string(status) + "): " + out;
}

uint32_t RgbPicture::At(int x, int y) const {
  // Three bytes per pixel, row after row: pixel (1, 0) starts at byte 3, and the result is packed
  // as 0xRRGGBB.
  const size_t i = (static_cast<size_t>(y) * width + x) * 3;
  return (rgb[i] << 16) | (rgb[i + 1] << 8) | rgb[i + 2];
}

RgbPicture DecodePicture(const std::string& host_path, int frame_index) {
  RgbPicture picture;
  const Json::Value video = ProbeStream(Probe(host_path), "video");
  if (video.isNull()) return picture;
  picture.width = video["width"].asInt();
  picture.height = video["height"].asInt();
  const std::string out =
      RunCommand("ffmpeg -nostdin -v error -i " + ShellQuote(host_path) + " -vf " +
                 ShellQuote("select=eq(n\\," + std::to_string(frame_index) + ")") +
                 " -frames:v 1 -f rawvideo -pix_fmt rgb24 -");
  const size_t expected = static_cast<size_t>(picture.width) * picture.height * 3;
  // The byte count must match the size in the stream header, so a picture of another size gives an
  // empty RgbPicture.
  if (out.size() != expected) return RgbPicture();
  picture.rgb.assign(out.begin(), out.end());
  return picture;
}

bool ColorNear(uint32_t a, uint32_t b, int tolerance) {
  // Compares blue, green and red in turn: 0x102030 and 0x122030 are near with tolerance 2 but not
  // with 1.
  for (int shift = 0; shift <= 16; shift += 8) {
    const int ca = (a >> shift) & 0xff;
    const int cb = (b >> shift) & 0xff;
    if (abs(ca - cb) > tolerance) return false;
  }
  return true;
}

FdCapture::FdCapture(int fd) : fd_(fd) {
  // Buffered stdio output is flushed here and again in Finish, so text written before the capture
  // stays out of the file and text written during it lands in it.
  fflush(fd == 1 ? stdout : stderr);
  char name[] = "/tmp/velmora-capture-XXXXXX";
  const int file = mkstemp(name);
  if (file < 0) throw std::runtime_error("mkstemp failed");
  path_ = name;
  // saved_ keeps the original target for Finish, and the temporary file's own descriptor is closed
  // once fd_ refers to it.
  saved_ = dup(fd_);
  dup2(file, fd_);
  close(file);
}

FdCapture::~FdCapture() { Finish(); }

std::string FdCapture::Finish() {
  // A second call, such as the destructor's after an explicit Finish, returns an empty string.
  if (finished_) return std::string();
  finished_ = true;
  fflush(fd_ == 1 ? stdout : stderr);
  dup2(saved_, fd_);
  close(saved_);
  std::ifstream in(path_, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  unlink(path_.c_str());
  return content.str();
}

TempDir::TempDir() {
  char name[] = "/tmp/velmora-test-XXXXXX";
  if (!mkdtemp(name)) throw std::runtime_error("mkdtemp failed");
  path_ = name;
}

// Removes the directory with everything in it.
TempDir::~TempDir() { RunCommand("rm -rf " + ShellQuote(path_)); }

TempStorage::TempStorage() {
  char name[] = "/tmp/velmora-storage-XXXXXX";
  if (!mkdtemp(name)) throw std::runtime_error("mkdtemp failed");
  root_ = name;
  // Earlier mounts are cleared before the storage root moves to the new directory, then both file
  // systems are mounted with expected_size 1048576; a failed mount throws.
  stand_in::UnmountAll();
  stand_in::SetStorageRoot(root_);
  if (mount("", "/html5_persistent", "html5fs", 0, "type=PERSISTENT,expected_size=1048576") != 0 ||
      mount("", "/html5_temporary", "html5fs", 0, "type=TEMPORARY,expected_size=1048576") != 0) {
    throw std::runtime_error("html5fs mount failed");
  }
}

TempStorage::~TempStorage() {
  stand_in::UnmountAll();
  RunCommand("rm -rf " + ShellQuote(root_));
}

std::string TempStorage::Host(const std::string& page_path) const {
  return stand_in::HostPath(page_path);
}

bool FillDiskUnder(const std::string& host_path) {
  for (int fd = 3; fd < 1024; ++fd) {
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    // readlink does not end its result with a zero byte, so only the n bytes read are compared,
    // and the path must match exactly.
    if (n <= 0 || std::string(target, n) != host_path) continue;
    const int full = open("/dev/full", O_WRONLY);
    if (full < 0) return false;
    // The descriptor keeps its number but now refers to /dev/full, so the code holding it gets
    // ENOSPC on each further write; false when no open descriptor below 1024 names the path.
    const bool ok = dup2(full, fd) == fd;
    close(full);
    return ok;
  }
  return false;
}

}  // namespace velmora_test
