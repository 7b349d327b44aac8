// One owner type per FFmpeg object, so that every early return releases what it holds.
#ifndef VELMORA_FFMPEG_PTR_H_
#define VELMORA_FFMPEG_PTR_H_

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
}

namespace velmora {

// FFmpeg's free functions take the pointer's address so that they can null it; here that address
// is the deleter's own copy, so only the copy is nulled, and unique_ptr calls a deleter only for a
// non-null pointer.
struct AVFrameDeleter {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct AVPacketDeleter {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct AVCodecContextDeleter {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
// An opened input (avformat_open_input).
struct InputFormatContextDeleter {
  // avformat_close_input also closes the I/O context that avformat_open_input opened, so it fits
  // only contexts opened that way.
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct AVFilterGraphDeleter {
  void operator()(AVFilterGraph* graph) const { avfilter_graph_free(&graph); }
};
struct AVFilterInOutDeleter {
  void operator()(AVFilterInOut* inout) const { avfilter_inout_free(&inout); }
};
// av_dict_free releases every key and value the dictionary holds, along with the dictionary
// itself.
struct AVDictionaryDeleter {
  void operator()(AVDictionary* dictionary) const { av_dict_free(&dictionary); }
};

using AVFramePtr = std::unique_ptr<AVFrame, AVFrameDeleter>;
using AVPacketPtr = std::unique_ptr<AVPacket, AVPacketDeleter>;
using AVCodecContextPtr = std::unique_ptr<AVCodecContext, AVCodecContextDeleter>;
using InputFormatContextPtr = std::unique_ptr<AVFormatContext, InputFormatContextDeleter>;
using AVFilterGraphPtr = std::unique_ptr<AVFilterGraph, AVFilterGraphDeleter>;
using AVFilterInOutPtr = std::unique_ptr<AVFilterInOut, AVFilterInOutDeleter>;
using AVDictionaryPtr = std::unique_ptr<AVDictionary, AVDictionaryDeleter>;

// Options for opening a page's file: the file protocol and nothing else.
inline AVDictionaryPtr FileProtocolOnly() {
  // Must start null: av_dict_set allocates the dictionary when it sets the first entry.
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  // The caller owns the dictionary from here, and it is freed on every return path.
  return AVDictionaryPtr(options);
}

}  // namespace velmora

#endif  // VELMORA_FFMPEG_PTR_H_
