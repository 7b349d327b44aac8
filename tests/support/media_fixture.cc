#include "support/media_fixture.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "stand_in/storage.h"

namespace velmora_test {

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
  if (status != 0 || !Json::parseFromStream(builder, in, &root, &errors)) return Json::Value();
  return root;
}

Json::Value ProbeStream(const Json::Value& probe, const std::string& codec_type) {
  for (const auto& stream : probe["streams"]) {
    if (stream["codec_type"].asString() == codec_type) return stream;
  }
  return Json::Value();
}

std::string DecodeErrors(const std::string& host_path, int* status) {
  return RunCommand("ffmpeg -nostdin -v error -i " + ShellQuote(host_path) + " -f null - 2>&1",
                    status);
}

int CountVideoFrames(const std::string& host_path) {
  const std::string out = RunCommand(
      "ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=nb_read_frames "
      "-of csv=p=0 " + ShellQuote(host_path));
  return atoi(out.c_str());
}

std::vector<double> VideoFrameTimes(const std::string& host_path) {
  const std::string out = RunCommand(
      "ffprobe -v error -select_streams v:0 -show_entries frame=pts_time -of csv=p=0 " +
      ShellQuote(host_path));
  std::istringstream in(out);
  std::vector<double> times;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) times.push_back(atof(line.c_str()));
  }
  return times;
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

uint32_t RgbPicture::At(int x, int y) const {
  const size_t i = (static_cast<size_t>(y) * width + x) * 3;
  return (rgb[i] << 16) | (rgb[i + 1] << 8) | rgb[i + 2];
}

RgbPicture DecodePicture(const std::string& host_path, int frame_index) {
  RgbPicture picture;
  const Json::Value video = ProbeStream(Probe(host_path), "video");
  if (video.isNull()) return picture;
  picture.width = video["width"].asInt();
  picture.height = video["height"].asInt();
  const std::string out = RunCommand(
      "ffmpeg -nostdin -v error -i " + ShellQuote(host_path) + " -vf " +
      ShellQuote("select=eq(n\\," + std::to_string(frame_index) + ")") +
      " -frames:v 1 -f rawvideo -pix_fmt rgb24 -");
  const size_t expected = static_cast<size_t>(picture.width) * picture.height * 3;
  if (out.size() != expected) return RgbPicture();
  picture.rgb.assign(out.begin(), out.end());
  return picture;
}

bool ColorNear(uint32_t a, uint32_t b, int tolerance) {
  for (int shift = 0; shift <= 16; shift += 8) {
    const int ca = (a >> shift) & 0xff;
    const int cb = (b >> shift) & 0xff;
    if (abs(ca - cb) > tolerance) return false;
  }
  return true;
}

FdCapture::FdCapture(int fd) : fd_(fd) {
  fflush(fd == 1 ? stdout : stderr);
  char name[] = "/tmp/velmora-capture-XXXXXX";
  const int file = mkstemp(name);
  if (file < 0) throw std::runtime_error("mkstemp failed");
  path_ = name;
  saved_ = dup(fd_);
  dup2(file, fd_);
  close(file);
}

FdCapture::~FdCapture() { Finish(); }

std::string FdCapture::Finish() {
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

TempDir::~TempDir() { RunCommand("rm -rf " + ShellQuote(path_)); }

TempStorage::TempStorage() {
  char name[] = "/tmp/velmora-storage-XXXXXX";
  if (!mkdtemp(name)) throw std::runtime_error("mkdtemp failed");
  root_ = name;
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

}  // namespace velmora_test
