// The edit's filter-graph description: its text for the settings an edit can have, and, through
// FFmpeg's own graph parser, that the movie sources open exactly the page's file and that nothing
// in a file name can add a filter to the graph.
#include "edit_graph_builder.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include "ffmpeg_ptr.h"
#include "support/media_fixture.h"
#include "utils.h"

namespace {

using velmora::EditConfig;
using velmora::EditGraphBuilder;
using velmora::FilterSpec;
using velmora_test::ShellQuote;
using velmora_test::TempDir;
using velmora_test::TempStorage;

// This page path is where Place puts the fixture. DescriptionTexts expects it verbatim after
// "movie=filename=", with no escaping, since it holds no character the graph syntax treats
// specially.
const char kInput[] = "/html5_persistent/in.webm";

// Half a second of 64 x 48 VP8 with no, one or two Vorbis streams; made once for the whole file.
class Media {
 public:
  // The function-local static is built on the first call, so the three fixtures are encoded once
  // and then shared by every test in the file.
  static const Media& Get() {
    static const Media media;  // removed again at exit
    return media;
  }
  // The path depends only on the count, e.g. Path(2) is dir_.path() + "/audio2.webm". Only counts
  // 0 to 2 exist, because the constructor makes no others.
  std::string Path(int audio_streams) const {
    return dir_.path() + "/audio" + std::to_string(audio_streams) + ".webm";
  }

 private:
  // Video is mapped once from the first lavfi source. The sine source is mapped once per wanted
  // audio stream, so a count of 2 gives two Vorbis streams of the same tone and 0 gives a
  // video-only file.
  Media() {
    for (int audio_streams = 0; audio_streams <= 2; ++audio_streams) {
      std::string args =
          "-f lavfi -i testsrc=size=64x48:rate=10:duration=0.5 "
          "-f lavfi -i sine=frequency=440:duration=0.5 -map 0:v";
      for (int i = 0; i < audio_streams; ++i) args += " -map 1:a";
      velmora_test::MakeMedia(args + " -c:v libvpx -c:a libvorbis " +
                              ShellQuote(Path(audio_streams)));
    }
  }
  TempDir dir_;
};

// Puts a media file with that many audio streams at the page path.
void Place(const TempStorage& storage, const std::string& page_path, int audio_streams) {
  // overwrite_existing lets one page path be refilled case after case, as DescriptionTexts does
  // with files of differing stream counts at kInput.
  std::filesystem::copy_file(Media::Get().Path(audio_streams), storage.Host(page_path),
                             std::filesystem::copy_options::overwrite_existing);
}

// Only the two file names are set; every other setting keeps EditConfig's default until a test
// assigns it.
EditConfig Config(const std::string& in_filename) {
  EditConfig cfg;
  cfg.in_filename = in_filename;
  cfg.out_filename = "/html5_persistent/out.webm";
  return cfg;
}

velmora::TimeRange Trim(double start, double end) {
  velmora::TimeRange range;
  range.start = start;
  range.end = end;
  return range;
}

// The argument order is top, left, width, height, and the description prints top as y and left as
// x. For example, Crop(10, 20, 640, 360) becomes "crop=h=360:w=640:x=20:y=10".
velmora::Rect Crop(int top, int left, int width, int height) {
  velmora::Rect rect;
  rect.top = top;
  rect.left = left;
  rect.width = width;
  rect.height = height;
  return rect;
}

velmora::Size Scale(int width, int height) {
  velmora::Size size;
  size.width = width;
  size.height = height;
  return size;
}

// Each case is compared as whole text. Options come out sorted by their whole "key=value" text:
// "a-b=2" sorts before "a=1" because '-' is below '='. "a=9" sorts before "ab=1" because '=' is
// below 'b'.
TEST(FilterSpecTest, TextForms) {
  FilterSpec null_filter("null", "out");
  null_filter.inputs.push_back("in");
  // The copy gets the prefix on its name and on every label, giving "[ain]anull[aout]", while
  // null_filter stays as it was.
  FilterSpec prefixed(null_filter);
  prefixed.AddPrefix("a");

  // The constructor's third argument becomes the only output label. Pushing "w" adds a second one,
  // so the labels print in order after the options.
  FilterSpec two_labels("overlay", {{"x", "1"}}, "v");
  two_labels.inputs = {"main", "cam"};
  two_labels.outputs.push_back("w");

  struct Case {
    std::string name;
    FilterSpec filter;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"whole texts are sorted", FilterSpec("f", {{"a", "1"}, {"a-b", "2"}}, ""), "f=a-b=2:a=1"},
      {"shorter key first when it is a prefix", FilterSpec("f", {{"ab", "1"}, {"a", "9"}}, ""),
       "f=a=9:ab=1"},
      {"empty option map has no equals sign", FilterSpec("copy", {}, ""), "copy"},
      {"empty value", FilterSpec("f", {{"k", ""}}, ""), "f=k="},
      {"labels", null_filter, "[in]null[out]"},
      {"prefixed", prefixed, "[ain]anull[aout]"},
      {"several labels", two_labels, "[main][cam]overlay=x=1[v][w]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(velmora::FilterToString(c.filter), c.text);
  }

  // The copy is deep: prefixing it left the original alone.
  EXPECT_EQ(null_filter.name, "null");
  EXPECT_EQ(null_filter.inputs, std::vector<std::string>{"in"});
  // An empty output label in the constructor yields no output at all rather than one empty label,
  // so nothing like "[]" can reach the text.
  EXPECT_EQ(FilterSpec("trim", "").outputs.size(), 0u);

  EXPECT_EQ(velmora::OptionsToString(FilterSpec("f", "")), "");
  EXPECT_EQ(velmora::LabelsToString({}), "");
  EXPECT_EQ(velmora::LabelsToString({"a", "b"}), "[a][b]");
  // A chain joins its filters with commas, and labels appear only where a filter has them, as
  // "[o]" after the last one here.
  EXPECT_EQ(velmora::ChainToString({}), "");
  EXPECT_EQ(velmora::ChainToString({FilterSpec("a", ""), FilterSpec("b", {{"k", "v"}}, "o")}),
            "a,b=k=v[o]");
}

// Each case places a file with the given number of audio streams at kInput, builds the
// description, and requires both an empty stderr and the exact text.
TEST(EditGraphBuilderTest, DescriptionTexts) {
  const std::string movie = "movie=filename=/html5_persistent/in.webm";
  // The sound comes from the edit's own decoder, through its pad label.
  const std::string sound = "[edit_audio]anull";
  // Trim options print end before start because of the sorting. Scale bounds each side with
  // min(...,iw/ih), so the picture is never enlarged. "\\," in the literal is "\," in the text,
  // which stops the graph parser from splitting the chain at the comma inside min().
  const std::string example_video =
      movie +
      ",trim=end=10.000:start=1.500,crop=h=360:w=640:x=20:y=10,"
      "scale=force_original_aspect_ratio=decrease:h=min(270\\,ih):w=min(480\\,iw)";

  struct Case {
    std::string name;
    int audio_streams;
    // Cases use 0 for the default output and 1 for a GIF; the GIF cases expect no sound chain.
    int out_format;  // as OutFormat
    boost::optional<velmora::TimeRange> trim;
    boost::optional<velmora::Rect> crop;
    boost::optional<velmora::Size> scale;
    std::string description;
  };
  // The cases show several rules. The sound chain appears only for a non-GIF output of an input
  // with audio, and two streams still give one chain. A bound is printed only when it is above
  // zero: start 0, end 0 and -1 are left out, leaving a bare "trim". Values are rounded to
  // thousandths (12.3456 gives 12.346), 1e7 stays in fixed notation, and reversed, negative or
  // zero crop and scale values pass through unchanged.
  const std::vector<Case> cases = {
      {"worked example with audio", 1, 0, Trim(1.5, 10), Crop(10, 20, 640, 360), Scale(480, 270),
       example_video + ";" + sound + ",atrim=end=10.000:start=1.500"},
      {"worked example as gif", 1, 1, Trim(1.5, 10), Crop(10, 20, 640, 360), Scale(480, 270),
       example_video},
      {"nothing, no audio", 0, 0, {}, {}, {}, movie},
      {"nothing, audio", 1, 0, {}, {}, {}, movie + ";" + sound},
      {"nothing, gif of a video-only input", 0, 1, {}, {}, {}, movie},
      {"two audio streams, one audio chain", 2, 0, {}, {}, {}, movie + ";" + sound},
      // clang-format off
      {"trim end only", 1, 0, Trim(0.0, 5.0), {}, {},
       movie + ",trim=end=5.000;" + sound + ",atrim=end=5.000"},
      {"trim start only", 0, 0, Trim(2.0, 0.0), {}, {}, movie + ",trim=start=2.000"},
      {"trim without bounds", 1, 0, Trim(-1.0, 0.0), {}, {},
       movie + ",trim;" + sound + ",atrim"},
      {"trim of zeros", 0, 0, Trim(0.0, 0.0), {}, {}, movie + ",trim"},
      {"thousandths", 0, 0, Trim(0.0004, 12.3456), {}, {},
       movie + ",trim=end=12.346:start=0.000"},
      {"reversed trim as it is", 0, 0, Trim(7.25, 3.0), {}, {},
       movie + ",trim=end=3.000:start=7.250"},
      {"long trim in fixed notation", 0, 0, Trim(1e7, 0.0), {}, {},
       movie + ",trim=start=10000000.000"},
      {"odd crop as it is", 0, 0, {}, Crop(0, -5, 0, 100), {}, movie + ",crop=h=100:w=0:x=-5:y=0"},
      {"crop limits", 0, 0, {}, Crop(-2147483647 - 1, 2147483647, 0, 0), {},
       movie + ",crop=h=0:w=0:x=2147483647:y=-2147483648"},
      {"odd scale as it is", 0, 0, {}, {}, Scale(0, 720),
       movie + ",scale=force_original_aspect_ratio=decrease:h=min(720\\,ih):w=min(0\\,iw)"},
      {"crop never in the audio chain", 1, 0, {}, Crop(1, 2, 3, 4), {},
       movie + ",crop=h=4:w=3:x=2:y=1;" + sound},
      {"scale never in the audio chain", 1, 0, Trim(1, 2), {}, Scale(-1, 8),
       // clang-format on
       movie +
           ",trim=end=2.000:start=1.000,scale=force_original_aspect_ratio=decrease:"
           "h=min(8\\,ih):w=min(-1\\,iw);" +
           sound + ",atrim=end=2.000:start=1.000"},
  };

  // One storage serves every case, since Place overwrites kInput each time.
  TempStorage storage;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Place(storage, kInput, c.audio_streams);
    EditConfig cfg = Config(kInput);
    cfg.out_format = static_cast<velmora::OutFormat>(c.out_format);
    cfg.trim = c.trim;
    cfg.crop = c.crop;
    cfg.scale = c.scale;
    // stderr is captured so that a successful build can be shown to print nothing.
    velmora_test::FdCapture err(2);
    const boost::optional<std::string> description = EditGraphBuilder(cfg).Build();
    EXPECT_EQ(err.Finish(), "");
    ASSERT_TRUE(description);
    EXPECT_EQ(*description, c.description);
  }
}

// A failed probe gives no description. stderr then holds the probe's own line followed by a line
// quoting the path as given. A path outside the storage, one with a leading blank, and an empty
// one all fail with Permission denied, even though a file exists at kInput.
TEST(EditGraphBuilderTest, InputThatCannotBeProbedGivesNoDescription) {
  TempStorage storage;
  struct Case {
    std::string path;
    std::string probe_line;
  };
  const std::vector<Case> cases = {
      {"/html5_persistent/missing.webm",
       "Failed to read metadata : No such file or directory (-2)\n"},
      {"/etc/passwd", "Failed to read metadata : Permission denied (-13)\n"},
      {" /html5_persistent/in.webm", "Failed to read metadata : Permission denied (-13)\n"},
      {"", "Failed to read metadata : Permission denied (-13)\n"},
  };
  // in.webm exists, so the leading-blank case fails because of the blank and not because the file
  // is missing.
  Place(storage, kInput, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    velmora_test::FdCapture err(2);
    EXPECT_FALSE(EditGraphBuilder(Config(c.path)).Build());
    EXPECT_EQ(err.Finish(), c.probe_line + "Failed to read input metadata of \"" + c.path + "\"\n");
  }

  // A zero byte would cut the path, and the description, short: the file in front of it exists,
  // yet the input is refused without a probe.
  const std::string cut = std::string(kInput) + std::string(1, '\0') + ",split";
  velmora_test::FdCapture err(2);
  EXPECT_FALSE(EditGraphBuilder(Config(cut)).Build());
  // Unlike the cases above, no "Failed to read metadata" probe line comes first, and the quoted
  // name ends at the zero byte.
  EXPECT_EQ(err.Finish(), "Failed to read input metadata of \"/html5_persistent/in.webm\"\n");
}

// What FFmpeg's graph parser makes of a description: the filters in order, the file each movie
// source was given, and whether the graph configures and yields a frame on every output.
struct ParsedGraph {
  // Filter names are listed in the graph's own order. The sinks are attached only after this list
  // is taken, so they never appear in it.
  std::vector<std::string> filters;
  // Holds the filename option of each filter that has one; other filters add nothing.
  std::vector<std::string> source_files;
  // Counts input pads the description left unconnected. Zero means nothing in the text asks for an
  // outside source.
  int open_inputs = 0;
  // Stays -1 when parsing or attaching a sink fails, so the graph never counts as configured.
  int config_result = -1;
  // Holds one result per sink, in the order the parser listed the open outputs; 0 means a frame
  // arrived.
  std::vector<int> first_frame_results;
};

ParsedGraph ParseWithFfmpeg(const std::string& description) {
  ParsedGraph parsed;
  velmora::AVFilterGraphPtr graph(avfilter_graph_alloc());
  AVFilterInOut* raw_inputs = nullptr;
  AVFilterInOut* raw_outputs = nullptr;
  // The parser the graph driver uses: it gives back every open end, also one before a ";".
  const int err =
      avfilter_graph_parse2(graph.get(), description.c_str(), &raw_inputs, &raw_outputs);
  // The raw lists are wrapped at once so they are freed on every return below, including the early
  // return after a parse failure.
  velmora::AVFilterInOutPtr inputs(raw_inputs);
  velmora::AVFilterInOutPtr outputs(raw_outputs);
  if (err < 0) {
    ADD_FAILURE() << "the description does not parse: " << velmora::AvErrorString(err);
    return parsed;
  }
  for (unsigned i = 0; i < graph->nb_filters; ++i) {
    const AVFilterContext* filter = graph->filters[i];
    parsed.filters.push_back(filter->filter->name);
    uint8_t* file = nullptr;
    // av_opt_get fails for filters without a filename option. A string it returns is allocated and
    // released by av_free, which does nothing on null.
    if (av_opt_get(graph->filters[i], "filename", AV_OPT_SEARCH_CHILDREN, &file) >= 0 && file) {
      parsed.source_files.push_back(reinterpret_cast<char*>(file));
    }
    av_free(file);
  }
  for (AVFilterInOut* in = inputs.get(); in; in = in->next) ++parsed.open_inputs;

  std::vector<AVFilterContext*> sinks;
  // Configuration needs every output pad linked, so each open end gets a sink of its own media
  // type: abuffersink for audio, buffersink otherwise.
  for (AVFilterInOut* out = outputs.get(); out; out = out->next) {
    const bool audio =
        avfilter_pad_get_type(out->filter_ctx->output_pads, out->pad_idx) == AVMEDIA_TYPE_AUDIO;
    AVFilterContext* sink = nullptr;
    // Names sink0, sink1 and so on keep the filter names within the graph distinct.
    const std::string name = "sink" + std::to_string(sinks.size());
    if (avfilter_graph_create_filter(&sink,
                                     avfilter_get_by_name(audio ? "abuffersink" : "buffersink"),
                                     name.c_str(), nullptr, nullptr, graph.get()) < 0 ||
        avfilter_link(out->filter_ctx, out->pad_idx, sink, 0) < 0) {
      ADD_FAILURE() << "could not attach a sink";
      return parsed;
    }
    sinks.push_back(sink);
  }
  parsed.config_result = avfilter_graph_config(graph.get(), nullptr);
  if (parsed.config_result < 0) return parsed;
  // One frame is reused for every sink and unreferenced after each pull, so no picture is held
  // between sinks.
  velmora::AVFramePtr frame(av_frame_alloc());
  for (AVFilterContext* sink : sinks) {
    parsed.first_frame_results.push_back(av_buffersink_get_frame(sink, frame.get()));
    av_frame_unref(frame.get());
  }
  return parsed;
}

// The names carry characters the graph syntax gives meaning to (':', '=', ',', ';', brackets,
// quotes, backslashes) as well as blanks, tabs, a line break, '%' and '$'. An injected filter
// would add a name to the filter list, and a wrong split would change the one source file.
TEST(EditGraphBuilderTest, FfmpegOpensExactlyTheFileWhateverItsName) {
  const std::vector<std::string> names = {
      "plain.webm",
      "a:b.webm",
      "k=v:streams=da.webm",
      "a,b.webm",
      "a;b.webm",
      "[a]b.webm",
      "it's.webm",
      "back\\slash.webm",
      "tail\\",
      " lead.webm",
      "trail.webm ",
      "  two blanks.webm  ",
      "tab\t.webm\t",
      "line\nbreak.webm",
      "x];[x]nullsink.webm",
      "x,split.webm",
      "x[out];amovie=filename=in.webm:f=wav",
      "'quoted' \\'[,;:]\\\\ mix.webm",
      "%41 and $HOME.webm",
  };
  TempStorage storage;
  for (const std::string& name : names) {
    const std::string page_path = "/html5_persistent/" + name;
    SCOPED_TRACE(page_path);
    // Without sound: the sound does not pass through the description, its decoder opens the
    // path itself.
    Place(storage, page_path, 0);
    EditConfig cfg = Config(page_path);
    // The trim lies inside the half-second file and the 32 x 24 crop at (8,4) fits the 64 x 48
    // picture, so configuration can succeed and a frame can reach the sink.
    cfg.trim = Trim(0.1, 0.4);
    cfg.crop = Crop(4, 8, 32, 24);
    cfg.scale = Scale(16, 16);

    const boost::optional<std::string> description = EditGraphBuilder(cfg).Build();
    ASSERT_TRUE(description);
    const ParsedGraph parsed = ParseWithFfmpeg(*description);
    EXPECT_EQ(parsed.filters, (std::vector<std::string>{"movie", "trim", "crop", "scale"}));
    EXPECT_EQ(parsed.source_files, (std::vector<std::string>{page_path}));
    // No label that a name could introduce is left dangling.
    EXPECT_EQ(parsed.open_inputs, 0);
    EXPECT_GE(parsed.config_result, 0) << velmora::AvErrorString(parsed.config_result);
    EXPECT_EQ(parsed.first_frame_results, (std::vector<int>{0}));
  }
}

// The name holds ";" and "[a]", and the input has two audio streams. A GIF still gets only the
// video chain, with a start-only trim.
TEST(EditGraphBuilderTest, GifEditOfAnInputWithSoundHasOnlyTheVideoChain) {
  TempStorage storage;
  const std::string page_path = "/html5_persistent/with sound;[a].webm";
  Place(storage, page_path, 2);
  EditConfig cfg = Config(page_path);
  cfg.out_format = velmora::OutFormat::kGif;
  cfg.trim = Trim(0.2, 0);
  const boost::optional<std::string> description = EditGraphBuilder(cfg).Build();
  ASSERT_TRUE(description);
  const ParsedGraph parsed = ParseWithFfmpeg(*description);
  EXPECT_EQ(parsed.filters, (std::vector<std::string>{"movie", "trim"}));
  EXPECT_EQ(parsed.source_files, std::vector<std::string>{page_path});
  EXPECT_GE(parsed.config_result, 0);
  EXPECT_EQ(parsed.first_frame_results, std::vector<int>{0});
}

}  // namespace
