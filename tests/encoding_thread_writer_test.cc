// The encoder's own thread behind the graph: frames reach the writer behind in the order written
// and as the same buffers, the caller works ahead by the capacity and no further while sound is
// never held back, a failure of the writer behind is answered, and Close finishes what was handed
// over; a recording cut off from an encoder that makes no headway closes its file at once, with
// every picture either in the file or counted as given up.
#include "encoding_thread_writer.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "encoding_cutoff.h"
#include "simple_video_writer.h"
#include "support/media_fixture.h"
#include "support/synthetic_media.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
}

namespace {

using velmora::EncodingCutoff;
using velmora::EncodingThreadWriter;
using velmora::SimpleVideoWriter;
using velmora::VideoWriter;

constexpr int kSampleRate = 48000;

// What the writer behind was given, and a gate that holds each picture until the test allows it.
struct Journal {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> written;  // "v<pts>", "a<pts>", "v-end", "a-end", "close"
  std::vector<const uint8_t*> picture_data;
  std::vector<std::thread::id> threads;
  int pictures_started = 0;
  int pictures_allowed = 1 << 30;
  int fail_picture = -1;  // this picture's write fails

  void Note(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    written.push_back(what);
    threads.push_back(std::this_thread::get_id());
    changed.notify_all();
  }
  void Allow(int pictures) {
    std::lock_guard<std::mutex> lock(mutex);
    pictures_allowed = pictures;
    changed.notify_all();
  }
  void WaitStarted(int pictures) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return pictures_started >= pictures; });
  }
};

class GatedWriter : public VideoWriter {
 public:
  explicit GatedWriter(Journal* journal) : journal_(journal) {}
  int Init() override { return 0; }
  int Open(int, int, int) override { return 0; }
  int WriteVideoFrame(AVFrame* frame) override {
    if (!frame) {
      journal_->Note("v-end");
      return 0;
    }
    int index = 0;
    {
      std::unique_lock<std::mutex> lock(journal_->mutex);
      index = journal_->pictures_started++;
      journal_->picture_data.push_back(frame->data[0]);
      journal_->changed.notify_all();
      journal_->changed.wait(lock, [&] { return journal_->pictures_allowed > index; });
    }
    journal_->Note("v" + std::to_string(frame->pts));
    return index == journal_->fail_picture ? AVERROR(ENOSPC) : 0;
  }
  int WriteAudioFrame(AVFrame* frame) override {
    journal_->Note(frame ? "a" + std::to_string(frame->pts) : "a-end");
    return 0;
  }
  int Close() override {
    journal_->Note("close");
    return 0;
  }
  void SetThreadFactor(float) override {}
  AVPixelFormat pixel_format() override { return AV_PIX_FMT_YUV420P; }
  AVRational time_base() override { return {1, 1000}; }
  bool IsAudioEnabled() override { return true; }
  int64_t audio_time() override { return -1; }
  int64_t video_time() override { return -1; }
  AVSampleFormat sample_format() override { return AV_SAMPLE_FMT_S16; }
  uint64_t channel_layout() override { return AV_CH_LAYOUT_STEREO; }
  int sample_rate() override { return kSampleRate; }
  AVRational audio_time_base() override { return {1, kSampleRate}; }

 private:
  Journal* const journal_;
};

struct FrameFree {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using Frame = std::unique_ptr<AVFrame, FrameFree>;

Frame Picture(int64_t pts) {
  Frame frame(av_frame_alloc());
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = 16;
  frame->height = 16;
  frame->pts = pts;
  EXPECT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
  return frame;
}

Frame Sound(int64_t pts) {
  Frame frame(av_frame_alloc());
  frame->format = AV_SAMPLE_FMT_S16;
  frame->nb_samples = 1024;
  frame->sample_rate = kSampleRate;
  av_channel_layout_default(&frame->ch_layout, 2);
  frame->pts = pts;
  EXPECT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
  return frame;
}

TEST(EncodingThreadWriterTest, FramesReachTheWriterBehindInOrderAsTheSameBuffers) {
  Journal journal;
  EncodingThreadWriter writer(std::make_unique<GatedWriter>(&journal), 2);
  ASSERT_EQ(writer.Open(16, 16, kSampleRate), 0);
  // A picture every 40 ms and the sound frames (1024 samples, 21.3 ms) that the graph interleaves.
  const struct {
    bool audio;
    int64_t pts;
    int64_t video_time;  // the positions reported once the frame is handed over
    int64_t audio_time;
  } frames[] = {
      {false, 0, 0, 0},     {true, 0, 0, 0},     {true, 1024, 0, 21},  {false, 40, 40, 21},
      {true, 2048, 40, 43}, {false, 80, 80, 43}, {true, 3072, 80, 64}, {false, 120, 120, 64},
  };
  std::vector<std::string> expected;
  std::vector<Frame> pictures;  // the test's own references to what it wrote
  for (const auto& f : frames) {
    Frame frame = f.audio ? Sound(f.pts) : Picture(f.pts);
    Frame kept(av_frame_clone(frame.get()));
    const int written =
        f.audio ? writer.WriteAudioFrame(frame.get()) : writer.WriteVideoFrame(frame.get());
    ASSERT_EQ(written, 0);
    // Taken over: the writer's caller keeps nothing of it.
    EXPECT_EQ(frame->buf[0], nullptr);
    EXPECT_EQ(writer.video_time(), f.video_time) << f.pts;
    EXPECT_EQ(writer.audio_time(), f.audio_time) << f.pts;
    expected.push_back((f.audio ? "a" : "v") + std::to_string(f.pts));
    if (!f.audio) pictures.push_back(std::move(kept));
  }
  ASSERT_EQ(writer.WriteVideoFrame(nullptr), 0);
  ASSERT_EQ(writer.WriteAudioFrame(nullptr), 0);
  ASSERT_EQ(writer.Close(), 0);
  expected.insert(expected.end(), {"v-end", "a-end", "close"});
  EXPECT_EQ(journal.written, expected);
  // Every frame was written on one thread of the writer's own; Close ran on the caller's.
  for (size_t i = 0; i + 1 < journal.threads.size(); ++i) {
    EXPECT_EQ(journal.threads[i], journal.threads.front());
    EXPECT_NE(journal.threads[i], std::this_thread::get_id());
  }
  EXPECT_EQ(journal.threads.back(), std::this_thread::get_id());
  // Moved, not copied; and no reference of the writer's outlives the encoding.
  ASSERT_EQ(journal.picture_data.size(), pictures.size());
  for (size_t i = 0; i < pictures.size(); ++i) {
    EXPECT_EQ(journal.picture_data[i], pictures[i]->data[0]);
    EXPECT_TRUE(av_frame_is_writable(pictures[i].get()));
  }
}

TEST(EncodingThreadWriterTest, TheCallerWorksAheadByTheCapacityWhileSoundNeverWaits) {
  constexpr int kPictures = 6;
  for (const int capacity : {1, 2, 3}) {
    Journal journal;
    journal.Allow(0);
    EncodingThreadWriter writer(std::make_unique<GatedWriter>(&journal), capacity);
    std::mutex mutex;
    std::condition_variable changed;
    int handed = 0;  // pictures whose write has returned
    std::thread graph([&] {
      for (int i = 0; i < kPictures; ++i) {
        Frame picture = Picture(i * 40);
        EXPECT_EQ(writer.WriteVideoFrame(picture.get()), 0);
        Frame sound = Sound(i * 1024);
        EXPECT_EQ(writer.WriteAudioFrame(sound.get()), 0);
        std::lock_guard<std::mutex> lock(mutex);
        ++handed;
        changed.notify_all();
      }
    });
    for (int encoding = 0; encoding < kPictures; ++encoding) {
      journal.WaitStarted(encoding + 1);
      // Picture `encoding` is in the encoder: the pictures from it on fill the capacity, and the
      // sound behind the last of them is handed over too.
      const int full = std::min(kPictures, encoding + capacity);
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return handed >= full; });
      EXPECT_EQ(handed, full) << "capacity " << capacity << ", encoding " << encoding;
      lock.unlock();
      journal.Allow(encoding + 1);
    }
    graph.join();
    EXPECT_EQ(writer.Close(), 0);
    EXPECT_EQ(journal.written.size(), static_cast<size_t>(2 * kPictures + 1));
  }
}

TEST(EncodingThreadWriterTest, AFailureOfTheWriterBehindIsAnsweredAndTheFileStillCloses) {
  Journal journal;
  journal.fail_picture = 0;
  EncodingThreadWriter writer(std::make_unique<GatedWriter>(&journal), 1);
  Frame first = Picture(0);
  // The call that hands the failing picture over has returned before the encoder gets to it.
  ASSERT_EQ(writer.WriteVideoFrame(first.get()), 0);
  // The next picture waits for the first, and hears of its failure.
  Frame second = Picture(40);
  EXPECT_EQ(writer.WriteVideoFrame(second.get()), AVERROR(ENOSPC));
  Frame sound = Sound(0);
  EXPECT_EQ(writer.WriteAudioFrame(sound.get()), AVERROR(ENOSPC));
  EXPECT_EQ(writer.Close(), AVERROR(ENOSPC));
  EXPECT_EQ(journal.written, (std::vector<std::string>{"v0", "close"}));
}

// Nothing is written after the last picture: Wait is where its failure, and only a failure, is
// heard of, once the encoder is through with it; the writer still closes afterwards.
TEST(EncodingThreadWriterTest, WaitAnswersWhatTheLastPicturesCameTo) {
  for (const int fail_picture : {-1, 1, 2}) {
    SCOPED_TRACE(fail_picture);
    Journal journal;
    journal.fail_picture = fail_picture;
    journal.pictures_allowed = 0;
    EncodingThreadWriter writer(std::make_unique<GatedWriter>(&journal), 2);
    for (int i = 0; i < 3; ++i) {
      if (i == 2) journal.Allow(1);
      Frame picture = Picture(40 * i);
      ASSERT_EQ(writer.WriteVideoFrame(picture.get()), 0);
    }
    // The encoder holds the last two pictures when the caller asks.
    std::thread release([&journal] {
      journal.WaitStarted(2);
      journal.Allow(3);
    });
    EXPECT_EQ(writer.Wait(), fail_picture < 0 ? 0 : AVERROR(ENOSPC));
    release.join();
    EXPECT_EQ(journal.pictures_started, 3);
    EXPECT_EQ(writer.Close(), fail_picture < 0 ? 0 : AVERROR(ENOSPC));
    EXPECT_EQ(journal.written, (std::vector<std::string>{"v0", "v40", "v80", "close"}));
  }
}

// No encoding thread of the process makes headway while it lives.
class EncodingHold {
 public:
  EncodingHold() { EncodingThreadWriter::HoldEncodingForTesting(true); }
  ~EncodingHold() { EncodingThreadWriter::HoldEncodingForTesting(false); }
};

TEST(EncodingThreadWriterTest, ACutOffRecordingClosesAtOnceWithWhatItEncoded) {
  const struct {
    const char* name;
    const char* codec;
    double live_rate;  // 0: an offline encode, with the encoder's own look-ahead
  } cases[] = {
      {"an encoder that gives a packet per picture", "libvpx", 30},
      {"an encoder that holds many pictures back", "libaom-av1", 0},
  };
  constexpr int kEncoded = 48;  // pictures the encoder took before it stalled
  constexpr int kQueued = 2;    // pictures waiting for it then
  constexpr int kFrameMs = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velmora_test::TempStorage storage;
    const char kPage[] = "/html5_persistent/cut.webm";
    const std::string file = storage.Host(kPage);
    auto cutoff = std::make_shared<EncodingCutoff>();
    auto output = std::make_unique<SimpleVideoWriter>(kPage);
    ASSERT_TRUE(output->SetVideoCodec(c.codec));
    output->set_picture_rate(c.live_rate);
    output->set_cutoff(cutoff);
    EncodingThreadWriter writer(std::move(output), kQueued, cutoff);
    ASSERT_EQ(writer.Open(64, 64, 0), 0);
    for (int i = 0; i < kEncoded; ++i) {
      auto picture = velmora_test::MakePicture(64, 64, i, i * kFrameMs);
      ASSERT_EQ(writer.WriteVideoFrame(picture.get()), 0);
    }
    ASSERT_EQ(writer.Wait(), 0);
    int result = -1;
    int given_up = 0;
    {
      EncodingHold hold;
      for (int i = kEncoded; i < kEncoded + kQueued; ++i) {
        auto picture = velmora_test::MakePicture(64, 64, i, i * kFrameMs);
        ASSERT_EQ(writer.WriteVideoFrame(picture.get()), 0);
      }
      // The close waits for the stalled encoder until the recording is cut off from it.
      std::thread closer([&writer, &result] { result = writer.Close(); });
      given_up = cutoff->Cut();
      closer.join();
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(cutoff->Cut(), 0);
    EXPECT_FALSE(velmora_test::Probe(file).isNull());
    int status = -1;
    EXPECT_EQ(velmora_test::DecodeErrors(file, &status), "");
    EXPECT_EQ(status, 0);
    // Every picture is in the file, up to the last one encoded, or was counted as given up.
    const std::vector<double> times = velmora_test::VideoFrameTimes(file);
    ASSERT_FALSE(times.empty());
    EXPECT_GE(given_up, kQueued);
    EXPECT_EQ(static_cast<int>(times.size()) + given_up, kEncoded + kQueued);
    EXPECT_NEAR(times.back(), (times.size() - 1) * kFrameMs / 1000.0, 0.001);
    if (c.live_rate == 0) {
      EXPECT_GT(given_up, kQueued) << "no look-ahead given up";
    }
  }
}

}  // namespace
