#include "gif_video_writer.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
}

#include "staged_output_file.h"
#include "stand_in_hook/page_path.h"
#include "utils.h"

namespace velmora {

namespace {

using MagickCore::Quantum;

struct FileCloser {
  void operator()(FILE* file) const { fclose(file); }
};

constexpr uint8_t kExtensionIntroducer = 0x21;
constexpr uint8_t kImageSeparator = 0x2c;
constexpr uint8_t kTrailer = 0x3b;
constexpr uint8_t kGraphicControlLabel = 0xf9;
constexpr uint8_t kColorTableFlag = 0x80;
constexpr uint8_t kColorTableSizeMask = 0x07;
constexpr size_t kHeaderAndScreenSize = 13;
constexpr size_t kImageDescriptorSize = 10;
// Loop forever, as ImageMagick writes it for an animation.
constexpr char kLoopExtension[] = "\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00";
constexpr size_t kLoopExtensionSize = sizeof kLoopExtension - 1;

// The largest picture side that ImageMagick takes: its resource policy's limit (16000 with
// Debian's policy), and never more than a GIF's 16-bit fields hold. ImageMagick does not refuse a
// larger picture cleanly: reading one aborts the process inside the library.
int64_t MaxPictureSide(MagickCore::ResourceType side) {
  constexpr int64_t kGifSideLimit = 65535;
  const MagickCore::MagickSizeType policy = MagickCore::GetMagickResourceLimit(side);
  return policy < static_cast<MagickCore::MagickSizeType>(kGifSideLimit)
             ? static_cast<int64_t>(policy)
             : kGifSideLimit;
}

// How many images of `bytes` of pixels each ImageMagick's pixel cache holds at once: it puts an
// image in the heap while its memory limit allows, else in mapped memory, else on disk, each up to
// the limit of the resource policy. An image that none can take is not refused cleanly: its read
// aborts the process, and layer optimisation turns whole frames into empty 1x1 ones.
MagickCore::MagickSizeType ImagesTheCacheHolds(MagickCore::MagickSizeType bytes) {
  MagickCore::MagickSizeType images = 0;
  for (MagickCore::ResourceType pool :
       {MagickCore::MemoryResource, MagickCore::MapResource, MagickCore::DiskResource}) {
    images += MagickCore::GetMagickResourceLimit(pool) / bytes;
  }
  return images;
}

size_t ColorTableBytes(uint8_t packed) { return 3u << ((packed & kColorTableSizeMask) + 1); }

// Splits a GIF data stream that ImageMagick wrote into its screen part (header, screen descriptor,
// global colour table) and its frames. Each frame keeps its graphic control extension and gets the
// global colour table as its own where it had none, so frames of several streams can follow one
// another in one file. Other extensions (the loop count among them) are left out. False when the
// data is not a well-formed GIF.
bool SplitGif(const uint8_t* data, size_t size, std::string* screen, std::string* frames,
              int* frame_count) {
  if (size < kHeaderAndScreenSize || memcmp(data, "GIF8", 4) != 0) return false;
  const uint8_t screen_packed = data[10];
  size_t pos = kHeaderAndScreenSize;
  size_t global_bytes = 0;
  if (screen_packed & kColorTableFlag) global_bytes = ColorTableBytes(screen_packed);
  if (size - pos < global_bytes) return false;
  const std::string global_table(reinterpret_cast<const char*>(data + pos), global_bytes);
  pos += global_bytes;
  screen->assign(reinterpret_cast<const char*>(data), pos);

  // Skips data sub-blocks from `at`; the position after the terminator, or 0 when truncated.
  auto skip_sub_blocks = [&](size_t at) -> size_t {
    while (at < size) {
      const size_t length = data[at];
      ++at;
      if (length == 0) return at;
      if (size - at < length) return 0;
      at += length;
    }
    return 0;
  };

  std::string control;
  while (pos < size) {
    const uint8_t block = data[pos];
    if (block == kTrailer) return true;
    if (block == kExtensionIntroducer) {
      if (size - pos < 2) return false;
      const size_t end = skip_sub_blocks(pos + 2);
      if (end == 0) return false;
      if (data[pos + 1] == kGraphicControlLabel) {
        control.assign(reinterpret_cast<const char*>(data + pos), end - pos);
      }
      pos = end;
    } else if (block == kImageSeparator) {
      if (size - pos < kImageDescriptorSize + 1) return false;
      std::string descriptor(reinterpret_cast<const char*>(data + pos), kImageDescriptorSize);
      pos += kImageDescriptorSize;
      const uint8_t packed = static_cast<uint8_t>(descriptor[9]);
      std::string table;
      if (packed & kColorTableFlag) {
        const size_t bytes = ColorTableBytes(packed);
        if (size - pos < bytes) return false;
        table.assign(reinterpret_cast<const char*>(data + pos), bytes);
        pos += bytes;
      } else {
        if (global_bytes == 0) return false;
        descriptor[9] = static_cast<char>((packed & ~kColorTableSizeMask) | kColorTableFlag |
                                          (screen_packed & kColorTableSizeMask));
        table = global_table;
      }
      // The LZW code size byte, then the image data.
      if (size - pos < 1) return false;
      const size_t end = skip_sub_blocks(pos + 1);
      if (end == 0) return false;
      frames->append(control);
      frames->append(descriptor);
      frames->append(table);
      frames->append(reinterpret_cast<const char*>(data + pos), end - pos);
      control.clear();
      ++*frame_count;
      pos = end;
    } else {
      return false;
    }
  }
  return false;
}

// The distinct colours of a frame, each with its entry in the frame's colour table: at most a GIF
// colour table's 256, transparency counted as one.
class ColorTable {
 public:
  static constexpr size_t kMostEntries = 256;

  // The entry of `key`, added if new; -1 when the table is full.
  int Find(uint64_t key) {
    size_t slot = Hash(key);
    while (keys_[slot] != kEmpty) {
      if (keys_[slot] == key) return entries_[slot];
      slot = (slot + 1) & (kSlots - 1);
    }
    if (order_.size() == kMostEntries) return -1;
    keys_[slot] = key;
    entries_[slot] = static_cast<uint8_t>(order_.size());
    order_.push_back(key);
    return static_cast<int>(order_.size() - 1);
  }
  // The keys in entry order.
  const std::vector<uint64_t>& order() const { return order_; }

 private:
  // Four times as many slots as entries keep the probes short.
  static constexpr size_t kSlots = 1024;
  static constexpr uint64_t kEmpty = ~uint64_t{0};
  static size_t Hash(uint64_t key) {
    return static_cast<size_t>((key * 0x9e3779b97f4a7c15ull) >> 54) & (kSlots - 1);
  }
  std::vector<uint64_t> keys_ = std::vector<uint64_t>(kSlots, kEmpty);
  std::vector<uint8_t> entries_ = std::vector<uint8_t>(kSlots, 0);
  std::vector<uint64_t> order_;
};

// Makes `frame` a palette image of exactly its own colours, with one entry for all of its
// transparent pixels, so that the GIF coder writes it as it is. Transparency optimisation leaves
// a palette layer a direct-colour image with transparency, which the coder would reduce to a
// palette once more: the most costly step of encoding, and one that may merge colours. False,
// with the frame unchanged, for a frame with more colours than a colour table holds or with
// pixels that are neither opaque nor transparent: the coder reduces those as before.
bool MakeExactPalette(Magick::Image* frame) {
  const MagickCore::Image* source = frame->constImage();
  if (source->storage_class == MagickCore::PseudoClass &&
      source->colors <= ColorTable::kMostEntries && !source->matte) {
    return true;
  }
  // Above any colour of three 16-bit channels; its own channels come out as 0.
  constexpr uint64_t kTransparentKey = uint64_t{1} << 48;
  const size_t columns = frame->columns();
  const size_t rows = frame->rows();
  const bool matte = source->matte != MagickCore::MagickFalse;
  const MagickCore::PixelPacket* pixels = frame->getConstPixels(0, 0, columns, rows);
  if (pixels == nullptr) return false;
  const size_t count = columns * rows;
  std::vector<uint8_t> entries(count);
  ColorTable table;
  // Neighbouring pixels mostly share their colour.
  uint64_t last_key = kTransparentKey + 1;
  int last_entry = 0;
  for (size_t i = 0; i < count; ++i) {
    const MagickCore::PixelPacket& p = pixels[i];
    uint64_t key;
    if (!matte || p.opacity == OpaqueOpacity) {
      key = uint64_t{p.red} << 32 | uint64_t{p.green} << 16 | p.blue;
    } else if (p.opacity == TransparentOpacity) {
      key = kTransparentKey;
    } else {
      return false;
    }
    if (key != last_key) {
      last_entry = table.Find(key);
      if (last_entry < 0) return false;
      last_key = key;
    }
    entries[i] = static_cast<uint8_t>(last_entry);
  }

  frame->modifyImage();
  MagickCore::Image* image = frame->image();
  const std::vector<uint64_t>& colors = table.order();
  if (MagickCore::AcquireImageColormap(image, colors.size()) == MagickCore::MagickFalse) {
    frame->throwImageException();
    throw Magick::ErrorResourceLimit("no memory for the frame's colour table");
  }
  for (size_t i = 0; i < colors.size(); ++i) {
    MagickCore::PixelPacket& color = image->colormap[i];
    color.opacity = colors[i] == kTransparentKey ? TransparentOpacity : OpaqueOpacity;
    color.red = static_cast<Quantum>(colors[i] >> 32);
    color.green = static_cast<Quantum>(colors[i] >> 16);
    color.blue = static_cast<Quantum>(colors[i]);
  }
  MagickCore::IndexPacket* indexes =
      frame->getPixels(0, 0, columns, rows) != nullptr ? frame->getIndexes() : nullptr;
  if (indexes == nullptr) throw Magick::ErrorResourceLimit("a frame's pixels cannot be written");
  std::copy(entries.begin(), entries.end(), indexes);
  frame->syncPixels();
  return true;
}

}  // namespace

GifVideoWriter::GifVideoWriter(const std::string& filename)
    : GifVideoWriter(filename, DefaultOptimizerThreads()) {}

GifVideoWriter::GifVideoWriter(const std::string& filename, int optimizer_threads)
    : filename_(filename),
      last_pts_(0),
      fps_(0),
      encoded_frame_count_(0),
      optimizer_(optimizer_threads, [this](std::vector<Magick::Image>* frames,
                                           GifWorkerPool* pool) { EncodeBatch(frames, pool); }) {}

int GifVideoWriter::DefaultOptimizerThreads() {
  // The graph keeps one core busy; the batches get the others, up to two threads. Each thread
  // that reduces a layer to a palette holds a colour tree and the layer's new pixel cache while
  // it works. Since the rest of a batch takes little time, a third thread made a 640x360 export
  // only some 5% faster but its peak some 10 MB higher, and the graph itself is then most of the
  // time. On a single core a thread beside the graph would only take turns with the graph, so
  // batches run in the graph's thread.
  constexpr int kMostThreads = 2;
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return cores > 1 ? std::min(cores - 1, kMostThreads) : 0;
}

int GifVideoWriter::Init() {
  VELMORA_DCHECK_THREAD(thread_checker_);
  fps_ = 8;
  EnsureMagickInitialized();
  return 0;
}

int GifVideoWriter::Open(int width, int height, int /*sample_rate*/) {
  VELMORA_DCHECK_THREAD(thread_checker_);
  // The file is written only at Close, but a path that cannot take it is refused now, before the
  // edit runs: the page learns it at once instead of after the whole edit.
  if (!nacl_io_page_path_allowed(filename_.c_str()) ||
      StagedOutputFile::NamesStagedFile(filename_)) {
    fprintf(stderr, "GifVideoWriter.open: unable to open image `%s': Permission denied\n",
            filename_.c_str());
    return -1;
  }
  const int err = StagedOutputFile::CheckStageable(filename_);
  if (err != 0) {
    fprintf(stderr, "GifVideoWriter.open: unable to open image `%s': %s\n", filename_.c_str(),
            strerror(-err));
    return -1;
  }
  return CheckPictureSize(width, height) ? 0 : -1;
}

bool GifVideoWriter::CheckPictureSize(int width, int height) {
  const int64_t limit_width = MaxPictureSide(MagickCore::WidthResource);
  const int64_t limit_height = MaxPictureSide(MagickCore::HeightResource);
  if (width > limit_width || height > limit_height) {
    fprintf(stderr, "gifwriter: picture size %dx%d is larger than %lldx%lld\n", width, height,
            static_cast<long long>(limit_width), static_cast<long long>(limit_height));
    return false;
  }
  if (width <= 0 || height <= 0) return true;
  // A batch holds its pictures, a layer of each, and the few images that layer optimisation
  // works on, all at once and at 16 bits a channel. Measured with pictures of noise, whose layers
  // are all whole pictures: 3840x2160 completes, 4000x2516 lost frames.
  constexpr MagickCore::MagickSizeType kWorkingImages = 4;
  const MagickCore::MagickSizeType images_held = 2 * optimizer_.batch_size() + kWorkingImages;
  const MagickCore::MagickSizeType bytes = static_cast<MagickCore::MagickSizeType>(width) *
                                           static_cast<MagickCore::MagickSizeType>(height) *
                                           sizeof(MagickCore::PixelPacket);
  if (ImagesTheCacheHolds(bytes) >= images_held) return true;
  fprintf(stderr, "gifwriter: picture size %dx%d is too large for ImageMagick's pixel cache\n",
          width, height);
  return false;
}

int GifVideoWriter::WriteVideoFrame(AVFrame* frame) {
  VELMORA_DCHECK_THREAD(thread_checker_);
  assert(frame->format == pixel_format());
  // A picture of another size than the one opened may be too large as well.
  if (!CheckPictureSize(frame->width, frame->height)) return -1;
  NoteArrival(frame->pts);
  const int64_t delta = frame->pts - last_pts_;
  if (held_ && delta < 1000 / fps_) return 0;

  try {
    // Without row padding, so that the rows follow each other as ImageMagick reads them.
    constexpr int kAlign = 1;
    const int size =
        av_image_get_buffer_size(AV_PIX_FMT_RGB24, frame->width, frame->height, kAlign);
    if (size <= 0) {
      fprintf(stderr, "gifwriter: failed to determine buffer size\n");
      // An empty image would only make the batch fail later, far from its cause.
      return -1;
    }
    Picture picture;
    picture.rgb.resize(static_cast<size_t>(size));
    picture.width = static_cast<size_t>(frame->width);
    picture.height = static_cast<size_t>(frame->height);
    if (av_image_copy_to_buffer(picture.rgb.data(), size, frame->data, frame->linesize,
                                AV_PIX_FMT_RGB24, frame->width, frame->height, kAlign) < 0) {
      fprintf(stderr, "gifwriter: failed to copy frame\n");
      return -1;
    }

    // A GIF frame shows for its own delay, so a picture's delay is the time until the next one:
    // the kept picture waits here until that is known.
    boost::optional<Picture> previous = std::move(held_);
    const int64_t previous_pts = last_pts_;
    held_ = std::move(picture);
    if (!first_pts_) first_pts_ = frame->pts;
    last_pts_ = frame->pts;
    if (previous) AddToAnimation(&*previous, previous_pts, frame->pts);
  } catch (const Magick::Exception& e) {
    fprintf(stderr, "GifVideoWriter.write: %s\n", e.what());
    return -1;
  }
  return 0;
}

void GifVideoWriter::NoteArrival(int64_t pts) {
  if (newest_pts_ && pts <= *newest_pts_) return;
  if (newest_pts_) source_interval_ = pts - *newest_pts_;
  newest_pts_ = pts;
}

void GifVideoWriter::AddToAnimation(Picture* picture, int64_t pts, int64_t until_pts) {
  // Delays in hundredths counted from the animation's start, so that the truncation of each
  // delay does not add up over a long animation.
  const int64_t delay = (until_pts - *first_pts_) / 10 - (pts - *first_pts_) / 10;
  // A frame's delay field holds at most 65535 hundredths (about 11 minutes); a picture that
  // shows longer is repeated, its time shared out over the copies, so that the animation keeps
  // its length. The copies cost little once layer optimisation has made them empty layers.
  constexpr int64_t kLongestDelay = 65535;
  const int64_t copies = std::max<int64_t>(1, (delay + kLongestDelay - 1) / kLongestDelay);
  for (int64_t copy = 0; copy < copies; ++copy) {
    const int64_t share = delay / copies + (copy < delay % copies ? 1 : 0);
    GifAnimationOptimizer::Pixels rgb = copy + 1 < copies ? picture->rgb : std::move(picture->rgb);
    optimizer_.AddFrame(std::move(rgb), picture->width, picture->height,
                        static_cast<size_t>(share));
  }
}

int GifVideoWriter::Close() {
  VELMORA_DCHECK_THREAD(thread_checker_);
  // Refused before any work, with the same report as a file ImageMagick cannot open.
  if (!nacl_io_page_path_allowed(filename_.c_str()) ||
      StagedOutputFile::NamesStagedFile(filename_)) {
    fprintf(stderr, "GifVideoWriter.close: unable to open image `%s': Permission denied\n",
            filename_.c_str());
    return -1;
  }
  try {
    if (held_) {
      // The last picture shows for one picture-rate interval, or until the end of its source
      // when that comes sooner: the end of the trim, or of the input.
      const int64_t interval = 1000 / fps_;
      const int64_t source_end =
          *newest_pts_ + (source_interval_ > 0 ? source_interval_ : interval);
      Picture last = std::move(*held_);
      held_.reset();
      AddToAnimation(&last, last_pts_, std::min(last_pts_ + interval, source_end));
    }
    // Every batch is encoded once this returns: the batch thread is idle from here on.
    optimizer_.Finish();
  } catch (const Magick::Exception& e) {
    fprintf(stderr, "GifVideoWriter.close: %s\n", e.what());
    return -1;
  }
  if (encoded_frame_count_ == 0) {
    // An edit that kept no picture has no animation to show; writing no file and saying so keeps
    // the page from waiting for one.
    fprintf(stderr, "GifVideoWriter.close: no picture to write\n");
    return -1;
  }

  return WriteFile();
}

int GifVideoWriter::WriteFile() {
  // Written beside the output and moved over it only once complete: a write that fails (a full
  // disk) leaves a file already at the path as it was, and no partial GIF.
  StagedOutputFile staged(filename_);
  int err = staged.Stage();
  std::unique_ptr<FILE, FileCloser> file(err == 0 ? fopen(staged.staged_path().c_str(), "wb")
                                                  : nullptr);
  if (!file) {
    fprintf(stderr, "GifVideoWriter.close: unable to open image `%s': %s\n", filename_.c_str(),
            strerror(err < 0 ? -err : errno));
    return -1;
  }
  bool written = fwrite(screen_.data(), 1, screen_.size(), file.get()) == screen_.size();
  if (encoded_frame_count_ > 1) {
    written =
        written && fwrite(kLoopExtension, 1, kLoopExtensionSize, file.get()) == kLoopExtensionSize;
  }
  for (const auto& frames : encoded_frames_) {
    written = written && fwrite(frames.data(), 1, frames.size(), file.get()) == frames.size();
  }
  written = written && fputc(kTrailer, file.get()) != EOF;
  written = fclose(file.release()) == 0 && written;
  err = written ? staged.MoveIntoPlace() : -(errno != 0 ? errno : EIO);
  if (err < 0) {
    fprintf(stderr, "GifVideoWriter.close: unable to write image `%s': %s\n", filename_.c_str(),
            strerror(-err));
    return -1;
  }
  return 0;
}

void GifVideoWriter::EncodeBatch(std::vector<Magick::Image>* frames, GifWorkerPool* pool) {
  struct Encoded {
    std::string screen;
    std::string frames;
    int count = 0;
  };
  // Each frame is encoded as a GIF of its own, so that the frames of a batch are encoded at once;
  // the splitting gives each its own colour table, as the frames of one stream would have.
  std::vector<Encoded> encoded(frames->size());
  pool->ParallelFor(frames->size(), [frames, &encoded](size_t i) {
    Magick::Image& frame = (*frames)[i];
    MakeExactPalette(&frame);
    frame.magick("GIF");
    Magick::Blob blob;
    frame.write(&blob);
    // The pixels are not needed any more once encoded.
    frame = Magick::Image();
    if (!SplitGif(static_cast<const uint8_t*>(blob.data()), blob.length(), &encoded[i].screen,
                  &encoded[i].frames, &encoded[i].count)) {
      throw Magick::ErrorCorruptImage("the GIF encoder's output cannot be read");
    }
  });
  frames->clear();

  size_t batch_size = 0;
  for (const Encoded& frame : encoded) batch_size += frame.frames.size();
  std::vector<char, PageAllocator<char>> batch;
  batch.reserve(batch_size);
  for (Encoded& frame : encoded) {
    if (encoded_frame_count_ == 0 && frame.count > 0) {
      screen_ = std::move(frame.screen);
      // Frames with an extension need the 89a version, whatever the first frames needed.
      screen_.replace(0, 6, "GIF89a");
    }
    batch.insert(batch.end(), frame.frames.begin(), frame.frames.end());
    encoded_frame_count_ += frame.count;
  }
  encoded_frames_.push_back(std::move(batch));
}

void GifVideoWriter::SetThreadFactor(float /*factor*/) {}

AVPixelFormat GifVideoWriter::pixel_format() { return AV_PIX_FMT_RGB24; }

AVRational GifVideoWriter::time_base() { return {1, 1000}; }

bool GifVideoWriter::IsAudioEnabled() { return false; }

int GifVideoWriter::WriteAudioFrame(AVFrame* /*frame*/) { return 0; }

int64_t GifVideoWriter::audio_time() { return 0; }

int64_t GifVideoWriter::video_time() {
  VELMORA_DCHECK_THREAD(thread_checker_);
  return last_pts_;
}

AVSampleFormat GifVideoWriter::sample_format() { return AV_SAMPLE_FMT_FLTP; }

uint64_t GifVideoWriter::channel_layout() { return AV_CH_LAYOUT_STEREO; }

int GifVideoWriter::sample_rate() { return 0; }

AVRational GifVideoWriter::audio_time_base() { return {1, 1000}; }

}  // namespace velmora
