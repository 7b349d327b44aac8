// What the output writer may produce: the containers that write one self-contained file through
// the writer's own file, and whether a container can hold a codec. A page chooses the container
// (a recording's "format", or an output file name), so both answers are yes only when FFmpeg says
// yes: a muxer that opens files of its own (playlists, segments, manifests, image sequences, tee)
// would write files the page never named, and one that answers "don't know" for a codec writes
// files that nothing can read.
//
// Free functions without state; any thread.
#ifndef VELMORA_OUTPUT_CONTAINER_H_
#define VELMORA_OUTPUT_CONTAINER_H_

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace velmora {

// The container names a writer accepts, for messages and the README: "webm, matroska, mp4, mov,
// ogg".
const char* SingleFileContainerNames();

// True when `format` is one of the containers above.
bool WritesOneFile(const AVOutputFormat* format);

// True only when `format` answers that it can store `codec`.
bool ContainerHolds(const AVOutputFormat* format, AVCodecID codec);

}  // namespace velmora

#endif  // VELMORA_OUTPUT_CONTAINER_H_
