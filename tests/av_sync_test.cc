// The sync reading that the recording tests and the live benchmark rely on: a file made by ffmpeg
// from the scene's own source descriptions, with its sound moved against its picture by a known
// amount, reads back with that amount at every beep, each beep with its own flash.
#include "support/av_sync.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/media_fixture.h"

namespace {

TEST(AvSyncTest, ReadsBackHowFarTheSoundWasMoved) {
  const struct {
    const char* name;
    const char* sound_filter;  // applied to the tone
    double offset;             // what every beep must read, seconds
  } cases[] = {
      {"together", "anull", 0.0},
      {"sound late", "adelay=80:all=1", 0.080},
      {"sound early", "atrim=start=0.06,asetpts=PTS-STARTPTS", -0.060},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velmora_test::TempDir dir;
    const std::string path = dir.path() + "/scene.webm";
    // The scene from 520 ms in, a picture's time, so that its first mark is not at the file's
    // start and both streams begin at the same instant of it.
    const std::string picture = velmora_test::SyncPictureSource(160, 120, 25);
    const std::string tone = velmora_test::SyncToneSource(48000);
    velmora_test::MakeMedia(
        "-ss 0.52 -f lavfi -i " + velmora_test::ShellQuote(picture) + " -ss 0.52 -f lavfi -i " +
        velmora_test::ShellQuote(tone) + " -t 5 -af " + c.sound_filter +
        " -c:v libvpx -deadline realtime -b:v 1M -c:a libvorbis " + velmora_test::ShellQuote(path));
    const velmora_test::SyncMarks marks = velmora_test::ReadSyncMarks(path);
    ASSERT_EQ(marks.error, "");
    EXPECT_EQ(marks.sample_rate, 48000);
    const std::vector<velmora_test::SyncPair> pairs = velmora_test::PairBeepsWithFlashes(marks);
    std::vector<int> codes;
    for (const auto& pair : pairs) {
      codes.push_back(pair.beep.code);
      EXPECT_TRUE(pair.paired) << "beep " << pair.beep.code;
      // A flash is seen at the first picture that shows it: 40 ms apart at 25 a second.
      EXPECT_NEAR(pair.offset, c.offset, 0.005) << "beep " << pair.beep.code;
    }
    EXPECT_EQ(codes, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_NEAR(velmora_test::LargestOffset(pairs), std::fabs(c.offset), 0.005);
  }
}

}  // namespace
