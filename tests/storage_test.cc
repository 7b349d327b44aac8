// The html5fs stand-in: page paths reach the storage directory unchanged through FFmpeg,
// ImageMagick and the C library, and nothing a page names leaves it.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <Magick++.h>
#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avio.h>
}

#include <sys/mount.h>

#include "ffmpeg_ptr.h"
#include "stand_in/storage.h"
#include "stand_in_hook/page_path.h"
#include "support/media_fixture.h"
#include "utils.h"

namespace {

using velmora_test::RunCommand;
using velmora_test::ShellQuote;
using velmora_test::TempStorage;

// A path counts as present when stat succeeds on it; stat follows symlinks, so a dangling link
// reports false.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Each library writes through a page path and the result is checked at the host path:
// /html5_persistent/... maps to storage.root() + "/persistent/..." and /html5_temporary/... maps
// to storage.root() + "/temporary/...".
TEST(StorageTest, PagePathsLandUnderTheStorageDirectory) {
  TempStorage storage;
  FILE* file = fopen("/html5_persistent/note.txt", "w");
  ASSERT_NE(file, nullptr);
  fputs("hello", file);
  fclose(file);
  EXPECT_TRUE(Exists(storage.root() + "/persistent/note.txt"));
  // The same file must also still be visible under its page path, so the mapping works in both
  // directions.
  EXPECT_TRUE(Exists("/html5_persistent/note.txt"));

  AVIOContext* io = nullptr;
  ASSERT_GE(avio_open(&io, "/html5_temporary/x.bin", AVIO_FLAG_WRITE), 0);
  avio_write(io, reinterpret_cast<const unsigned char*>("abc"), 3);
  avio_closep(&io);
  EXPECT_TRUE(Exists(storage.root() + "/temporary/x.bin"));

  // The rename crosses from the temporary mount to the persistent one, and both sides must resolve
  // under the same storage root.
  EXPECT_EQ(rename("/html5_temporary/x.bin", "/html5_persistent/y.bin"), 0);
  EXPECT_TRUE(Exists(storage.root() + "/persistent/y.bin"));
  EXPECT_EQ(unlink("/html5_persistent/y.bin"), 0);
  EXPECT_FALSE(Exists(storage.root() + "/persistent/y.bin"));
}

TEST(StorageTest, ImageMagickReadsAndWritesPagePaths) {
  TempStorage storage;
  velmora::EnsureMagickInitialized();
  int status = 0;
  // The fixture is made at its host path, so only the read below goes through the page path.
  RunCommand("ffmpeg -nostdin -v error -f lavfi -i color=c=red:s=16x8 -frames:v 1 " +
                 ShellQuote(storage.root() + "/persistent/logo.png"),
             &status);
  ASSERT_EQ(status, 0);
  Magick::Image image;
  image.read("/html5_persistent/logo.png");
  EXPECT_EQ(image.columns(), 16u);
  image.write("/html5_temporary/y.gif");
  const Json::Value stream = velmora_test::ProbeStream(
      velmora_test::Probe(storage.Host("/html5_temporary/y.gif")), "video");
  EXPECT_EQ(stream["codec_name"].asString(), "gif");
  EXPECT_EQ(stream["width"].asInt(), 16);
}

// Stream copy through page paths: FFmpeg's own opens and writes land in the storage directory.
TEST(StorageTest, FfmpegWritesAndReadsPagePaths) {
  TempStorage storage;
  int status = 0;
  RunCommand("ffmpeg -nostdin -v error -f lavfi -i testsrc=s=64x48:r=10:d=1 -c:v libvpx " +
                 ShellQuote(storage.root() + "/persistent/source.webm"),
             &status);
  ASSERT_EQ(status, 0);

  AVFormatContext* input = nullptr;
  // avformat_open_input takes the dictionary by pointer-to-pointer and leaves behind only the
  // options it did not consume, possibly none. So ownership is released before the call and reset
  // afterwards, which avoids freeing the dictionary twice or leaking it.
  velmora::AVDictionaryPtr input_options = velmora::FileProtocolOnly();
  AVDictionary* raw_input_options = input_options.release();
  ASSERT_EQ(
      avformat_open_input(&input, "/html5_persistent/source.webm", nullptr, &raw_input_options), 0);
  input_options.reset(raw_input_options);
  // Ownership is taken only after the open succeeds; on failure avformat_open_input frees the
  // context itself.
  velmora::InputFormatContextPtr input_owner(input);
  ASSERT_GE(avformat_find_stream_info(input, nullptr), 0);

  AVFormatContext* output = nullptr;
  ASSERT_GE(avformat_alloc_output_context2(&output, nullptr, nullptr, "/html5_persistent/x.webm"),
            0);
  // avformat_free_context does not close the output's AVIOContext, so the deleter closes pb first
  // and then frees the context that holds it.
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> output_owner(
      output, [](AVFormatContext* context) {
        avio_closep(&context->pb);
        avformat_free_context(context);
      });
  AVStream* stream = avformat_new_stream(output, nullptr);
  ASSERT_NE(stream, nullptr);
  ASSERT_GE(avcodec_parameters_copy(stream->codecpar, input->streams[0]->codecpar), 0);
  // This time base is only a hint: avformat_write_header may change it. That is why each packet
  // below is rescaled to stream->time_base as it stands after the header.
  stream->time_base = input->streams[0]->time_base;
  velmora::AVDictionaryPtr output_options = velmora::FileProtocolOnly();
  AVDictionary* raw_output_options = output_options.release();
  ASSERT_GE(avio_open2(&output->pb, "/html5_persistent/x.webm", AVIO_FLAG_WRITE, nullptr,
                       &raw_output_options),
            0);
  output_options.reset(raw_output_options);
  ASSERT_GE(avformat_write_header(output, nullptr), 0);
  velmora::AVPacketPtr packet(av_packet_alloc());
  while (av_read_frame(input, packet.get()) >= 0) {
    av_packet_rescale_ts(packet.get(), input->streams[0]->time_base, stream->time_base);
    // The output has a single stream, so every packet is sent to index 0.
    packet->stream_index = 0;
    ASSERT_GE(av_interleaved_write_frame(output, packet.get()), 0);
  }
  ASSERT_GE(av_write_trailer(output), 0);
  // The file is closed here, before the probe reads it, so the trailer is already on disk.
  output_owner.reset();

  const Json::Value probe = velmora_test::Probe(storage.root() + "/persistent/x.webm");
  EXPECT_EQ(velmora_test::ProbeStream(probe, "video")["codec_name"].asString(), "vp8");
  // testsrc at r=10 for d=1 gives 10 pictures; a stream copy must keep every one of them.
  EXPECT_EQ(velmora_test::CountVideoFrames(storage.root() + "/persistent/x.webm"), 10);
  const boost::optional<velmora::VideoMetadata> metadata =
      velmora::ReadMetadata("/html5_persistent/x.webm");
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->width, 64);
  EXPECT_EQ(metadata->video_streams, 1);
}

// Every entry of a directory tree with its size and modification time.
std::string Listing(const std::string& dir) {
  // find gives names relative to the directory, and sort makes two listings of the same tree
  // compare equal as strings. Any entry that is created, removed, resized or touched changes the
  // output.
  return RunCommand("cd " + ShellQuote(dir) + " && find . -exec stat -c '%n %s %Y' {} + | sort");
}

// A page naming something outside its storage, however it spells it, gets nothing read out of it,
// and the libraries working on allowed paths create nothing outside either.
TEST(StorageTest, NothingOutsideTheStorageIsReadOrCreated) {
  TempStorage storage;
  velmora_test::TempDir outside;
  int status = 0;
  RunCommand("ffmpeg -nostdin -v error -f lavfi -i testsrc=s=32x32:r=5:d=1 -c:v libvpx " +
                 ShellQuote(outside.path() + "/secret.webm") +
                 " && ffmpeg -nostdin -v error -f lavfi -i color=c=blue:s=8x8 -frames:v 1 " +
                 ShellQuote(outside.path() + "/secret.png"),
             &status);
  ASSERT_EQ(status, 0);
  const std::string persistent = storage.root() + "/persistent";
  // Three routes out of the storage are planted: a link to a file outside, a link to a directory
  // outside, and a dangling link. The dangling link's target made.webm must never come into
  // existence.
  ASSERT_EQ(symlink((outside.path() + "/secret.webm").c_str(), (persistent + "/link.webm").c_str()),
            0);
  ASSERT_EQ(symlink(outside.path().c_str(), (persistent + "/dir").c_str()), 0);
  ASSERT_EQ(
      symlink((outside.path() + "/made.webm").c_str(), (persistent + "/dangling.webm").c_str()), 0);
  const std::string before = Listing(outside.path());

  // Relative to the storage's persistent directory, the way back out to the secret.
  std::string up;
  // One "../" is added per slash in the persistent path. For example "/tmp/s/persistent" has three
  // slashes, giving "../../../", which climbs from that directory to "/"; the outside path is then
  // appended without its leading slash.
  for (long i = 0; i < std::count(persistent.begin(), persistent.end(), '/'); ++i) up += "../";
  const std::string hostile[] = {
      "/html5_persistent/link.webm",
      "/html5_persistent/dir/secret.webm",
      "/html5_persistent/" + up + outside.path().substr(1) + "/secret.webm",
      outside.path() + "/secret.webm",
      "file:" + outside.path() + "/secret.webm",
      "concat:/html5_persistent/link.webm",
      "subfile,,start,0,end,0,,:" + outside.path() + "/secret.webm",
      "/html5_persistent/dangling.webm",
  };
  // stderr is captured so that the failure messages ReadMetadata prints for the rejected paths can
  // be checked once the loop is done.
  velmora_test::FdCapture stderr_capture(2);
  for (const std::string& path : hostile) {
    EXPECT_FALSE(nacl_io_page_path_allowed(path.c_str())) << path;
    EXPECT_FALSE(velmora::ReadMetadata(path)) << path;
  }
  const std::string reported = stderr_capture.Finish();
  EXPECT_NE(reported.find("Failed to read metadata"), std::string::npos);

  // Allowed paths still work, and their outputs stay inside.
  velmora::EnsureMagickInitialized();
  // The PNG is copied in at its host path. Only the Magick++ read and write that follow use page
  // paths.
  RunCommand("cp " + ShellQuote(outside.path() + "/secret.png") + " " +
             ShellQuote(persistent + "/logo.png"));
  Magick::Image image;
  image.read("/html5_persistent/logo.png");
  image.write("/html5_temporary/logo.gif");
  EXPECT_TRUE(Exists(storage.root() + "/temporary/logo.gif"));
  // An identical listing shows nothing outside was created or changed, even though the read went
  // through an allowed path.
  EXPECT_EQ(Listing(outside.path()), before);
  EXPECT_FALSE(Exists(outside.path() + "/made.webm"));
}

// A path is allowed only if it names something strictly inside a mount, after ".." is resolved and
// symlinks are followed. The mount point itself, a name that merely shares the prefix, relative
// names, and anything with a protocol or coder prefix are all rejected.
TEST(StorageTest, OnlyPathsInsideTheMountsAreAllowed) {
  TempStorage storage;
  ASSERT_EQ(symlink("/etc", (storage.root() + "/persistent/out").c_str()), 0);
  ASSERT_EQ(symlink("/etc/passwd", (storage.root() + "/persistent/pw").c_str()), 0);
  ASSERT_EQ(
      symlink("/tmp/velmora-never-made/x.webm", (storage.root() + "/persistent/dangling").c_str()),
      0);
  // The relative link resolves from the persistent directory to the storage's own temporary
  // directory, so a link that stays inside the storage is allowed.
  ASSERT_EQ(symlink("../temporary", (storage.root() + "/persistent/inside").c_str()), 0);
  struct Case {
    const char* path;
    bool allowed;
  } cases[] = {
      {"/html5_persistent/rec.webm", true},
      {"/html5_temporary/a/b/../c.gif", true},
      {"/html5_persistent/./rec.webm", true},
      {"/html5_persistent/../html5_temporary/x", true},
      {"/html5_persistent/../../etc/passwd", false},
      {"/html5_persistent/..", false},
      {"/html5_persistent", false},
      {"/html5_persistentx/a", false},
      {"/etc/passwd", false},
      {"/tmp/x.webm", false},
      {"html5_persistent/rec.webm", false},
      {"rec.webm", false},
      {"", false},
      {"file:/html5_persistent/rec.webm", false},
      {"http://example.invalid/a.webm", false},
      {"tcp://127.0.0.1:9/", false},
      {"concat:/html5_persistent/a|/etc/passwd", false},
      {"subfile,,start,0,end,0,,:/etc/passwd", false},
      {"|ls", false},
      {"@/html5_persistent/list", false},
      {"png:/html5_persistent/logo.png", false},
      {"/html5_persistent/out/passwd", false},
      {"/html5_persistent/pw", false},
      {"/html5_persistent/dangling", false},
      {"/html5_persistent/inside/a.webm", true},
      {"/html5_temporary/../../tmp/x", false},
      {"/html5_persistent/../../../../../../etc/shadow", false},
      {"/html5_persistent/rec.webm\n", true},
      {"data:video/webm;base64,AAAA", false},
      {"pipe:1", false},
      {"gif:-", false},
      {"ephemeral:/html5_persistent/x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nacl_io_page_path_allowed(c.path), c.allowed) << c.path;
  }
  EXPECT_FALSE(nacl_io_page_path_allowed(nullptr));
}

// The storage root is set to a regular file, so no mount directory can be created under it. The
// mount must fail, and afterwards no page path may be allowed.
TEST(StorageTest, MountFailsWhenItsDirectoryCannotBeMade) {
  velmora_test::TempDir dir;
  std::ofstream(dir.path() + "/file") << "x";
  // Mounts are cleared first, so the failure comes from the mount call below and not from an
  // existing mount.
  stand_in::UnmountAll();
  stand_in::SetStorageRoot(dir.path() + "/file");
  EXPECT_NE(mount("", "/html5_persistent", "html5fs", 0, "type=PERSISTENT"), 0);
  EXPECT_NE(mount("", "/html5_persistent", "ext4", 0, ""), 0);
  EXPECT_FALSE(nacl_io_page_path_allowed("/html5_persistent/a"));
  // The root is pointed away from the file again, at ./html5fs.
  stand_in::SetStorageRoot("./html5fs");
}

}  // namespace
