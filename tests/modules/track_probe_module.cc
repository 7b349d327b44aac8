// A small instance for the track tests through the real embedder: it takes frames or buffers from
// a granted track on a thread of its own and reports what they hold. Commands {"type": T, "data":
// D}:
//   "video"  D: {"track": <track>, "width", "height", "buffered", "count", "recycle" (default
//   true),
//            "configure" (default true)}; without "track", the track of the last "video" command.
//            Configures the track (unless "configure" is false: the track as it stands) and asks
//            for "count" frames one after the other; posts
//            {"type": "video", "data": {"configure": code, "results": [codes],
//             "frames": [{"width", "height", "bytes", "timestamp", "y", "u", "v"}]}}
//            with the centre pixel's Y, U and V. Without "recycle" the frames are held.
//   "audio"  D: {"track", "buffers", "duration" (0: left out), "count"}; posts {"type": "audio",
//            "data": {"configure", "results", "buffers": [{"timestamp", "rate", "channels",
//             "sampleSize", "bytes", "samples", "peak"}]}}
//   "stats"  D: {"track"} or {}: posts {"type": "stats", "data": {"delivered", "dropped", "out",
//            "waiting", "pending"}} of the track's platform object; without "track", of the track
//            of the last "video" or "audio" command (each message carries a track of its own).
//   "described"  posts {"type": "described", "data": <"resource" or the var's kind>} for D.
// A request of "video" or "audio" that does not complete within D's "wait" seconds is reported
// with the code 1. The default, 30 s, holds for a source that starts on a loaded machine; a test
// that expects a request to wait gives a short one.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ppapi/c/pp_errors.h"
#include "ppapi/c/ppb_media_stream_audio_track.h"
#include "ppapi/c/ppb_media_stream_video_track.h"
#include "ppapi/cpp/audio_buffer.h"
#include "ppapi/cpp/instance.h"
#include "ppapi/cpp/media_stream_audio_track.h"
#include "ppapi/cpp/media_stream_video_track.h"
#include "ppapi/cpp/module.h"
#include "ppapi/cpp/var_array.h"
#include "ppapi/cpp/var_dictionary.h"
#include "ppapi/cpp/video_frame.h"
#include "ppapi/utility/threading/simple_thread.h"
#include "stand_in/completion.h"
#include "stand_in/media_track.h"

namespace {

constexpr int32_t kTimedOut = 1;
constexpr double kRequestTimeoutSeconds = 30;

// Waits on the probe thread for a request's callback, which runs on another thread of ours. Shared
// with the callback, which may come after the wait gave up.
template <typename T>
class Waiter : public std::enable_shared_from_this<Waiter<T>> {
 public:
  pp::CompletionCallbackWithOutput<T> Callback() {
    auto body = std::make_shared<Body>(this->shared_from_this());
    return pp::CompletionCallbackWithOutput<T>(body);
  }
  pp::CompletionCallback PlainCallback() {
    auto self = this->shared_from_this();
    return stand_in::MakeCallback([self](int32_t result) { self->Done(result, T()); });
  }
  // The result and the output; kTimedOut when nothing came within `seconds`.
  int32_t Wait(T* output, double seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                           [this] { return done_; })) {
      return kTimedOut;
    }
    done_ = false;
    if (output) *output = output_;
    return result_;
  }

 private:
  class Body : public pp::internal::OutputCallbackBody<T> {
   public:
    explicit Body(std::shared_ptr<Waiter> waiter) : waiter_(std::move(waiter)) {}
    void Run(int32_t result) override { waiter_->Done(result, this->output); }

   private:
    std::shared_ptr<Waiter> waiter_;
  };

  void Done(int32_t result, const T& output) {
    std::lock_guard<std::mutex> lock(mutex_);
    result_ = result;
    output_ = output;
    done_ = true;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  int32_t result_ = 0;
  T output_;
};

int IntOr(const pp::VarDictionary& data, const char* key, int fallback) {
  const pp::Var value = data.Get(key);
  return value.is_number() ? value.AsInt() : fallback;
}

double WaitSeconds(const pp::VarDictionary& data) {
  const pp::Var value = data.Get("wait");
  return value.is_number() ? value.AsDouble() : kRequestTimeoutSeconds;
}

class ProbeInstance : public pp::Instance {
 public:
  explicit ProbeInstance(PP_Instance instance)
      : pp::Instance(instance),
        requests_(pp::InstanceHandle(instance)),
        callbacks_(pp::InstanceHandle(instance)) {}
  ~ProbeInstance() override {
    requests_.Join();
    callbacks_.Join();
  }

  bool Init(uint32_t, const char*[], const char*[]) override {
    return requests_.Start() && callbacks_.Start();
  }

  void HandleMessage(const pp::Var& message) override {
    const pp::VarDictionary dictionary(message);
    const std::string type = dictionary.Get("type").AsString();
    const pp::Var data = dictionary.Get("data");
    // The probe thread blocks while it waits; the requests themselves are made on the callbacks'
    // thread, so that they complete there.
    requests_.message_loop().PostWork(stand_in::MakeCallback([this, type, data](int32_t) {
      if (type == "video") Video(pp::VarDictionary(data));
      if (type == "audio") Audio(pp::VarDictionary(data));
      if (type == "stats") Stats(pp::VarDictionary(data));
      if (type == "described")
        Post("described", pp::Var(data.is_resource() ? "resource" : "other"));
    }));
  }

 private:
  void Post(const std::string& type, const pp::Var& data) {
    pp::VarDictionary message;
    message.Set("type", type);
    message.Set("data", data);
    PostMessage(message);
  }

  // Makes `request` on the callbacks' thread and returns what it returned there.
  int32_t OnCallbacks(std::function<int32_t()> request) {
    std::promise<int32_t> returned;
    callbacks_.message_loop().PostWork(
        stand_in::MakeCallback([&](int32_t) { returned.set_value(request()); }));
    return returned.get_future().get();
  }

  void Video(const pp::VarDictionary& data) {
    pp::MediaStreamVideoTrack track(data.Get("track").is_resource() ? data.Get("track").AsResource()
                                                                    : last_track_);
    last_track_ = track;
    const int32_t attribs[] = {PP_MEDIASTREAMVIDEOTRACK_ATTRIB_FORMAT,
                               PP_VIDEOFRAME_FORMAT_I420,
                               PP_MEDIASTREAMVIDEOTRACK_ATTRIB_WIDTH,
                               IntOr(data, "width", 0),
                               PP_MEDIASTREAMVIDEOTRACK_ATTRIB_HEIGHT,
                               IntOr(data, "height", 0),
                               PP_MEDIASTREAMVIDEOTRACK_ATTRIB_BUFFERED_FRAMES,
                               IntOr(data, "buffered", 2),
                               PP_MEDIASTREAMVIDEOTRACK_ATTRIB_NONE};
    const bool recycle = !data.Get("recycle").is_bool() || data.Get("recycle").AsBool();
    const bool configure = !data.Get("configure").is_bool() || data.Get("configure").AsBool();
    const double wait = WaitSeconds(data);
    pp::VarDictionary report;
    if (configure) {
      auto configured = std::make_shared<Waiter<int32_t>>();
      int32_t code =
          OnCallbacks([&] { return track.Configure(attribs, configured->PlainCallback()); });
      if (code == PP_OK_COMPLETIONPENDING) code = configured->Wait(nullptr, wait);
      report.Set("configure", code);
    }
    pp::VarArray results;
    pp::VarArray frames;
    for (int i = 0; i < IntOr(data, "count", 1); ++i) {
      auto waiter = std::make_shared<Waiter<pp::VideoFrame>>();
      pp::VideoFrame frame;
      int32_t result = OnCallbacks([&] { return track.GetFrame(waiter->Callback()); });
      if (result == PP_OK_COMPLETIONPENDING) result = waiter->Wait(&frame, wait);
      results.Set(results.GetLength(), result);
      if (result != PP_OK) continue;
      pp::Size size;
      frame.GetSize(&size);
      const uint8_t* planes = static_cast<const uint8_t*>(frame.GetDataBuffer());
      const int w = size.width();
      const int h = size.height();
      const int cw = (w + 1) / 2;
      const int ch = (h + 1) / 2;
      pp::VarDictionary item;
      item.Set("width", w);
      item.Set("height", h);
      item.Set("bytes", static_cast<int32_t>(frame.GetDataBufferSize()));
      item.Set("timestamp", frame.GetTimestamp());
      item.Set("y", planes[(h / 2) * w + w / 2]);
      item.Set("u", planes[w * h + (ch / 2) * cw + cw / 2]);
      item.Set("v", planes[w * h + cw * ch + (ch / 2) * cw + cw / 2]);
      frames.Set(frames.GetLength(), item);
      if (recycle) {
        track.RecycleFrame(frame);
      } else {
        held_frames_.push_back(frame);
      }
    }
    report.Set("results", results);
    report.Set("frames", frames);
    Post("video", report);
  }

  void Audio(const pp::VarDictionary& data) {
    pp::MediaStreamAudioTrack track(data.Get("track").AsResource());
    last_track_ = track;
    std::vector<int32_t> attribs = {PP_MEDIASTREAMAUDIOTRACK_ATTRIB_BUFFERS,
                                    IntOr(data, "buffers", 50)};
    if (IntOr(data, "duration", 0) > 0) {
      attribs.insert(attribs.end(),
                     {PP_MEDIASTREAMAUDIOTRACK_ATTRIB_DURATION, IntOr(data, "duration", 0)});
    }
    attribs.push_back(PP_MEDIASTREAMAUDIOTRACK_ATTRIB_NONE);
    const double wait = WaitSeconds(data);
    pp::VarDictionary report;
    auto configured = std::make_shared<Waiter<int32_t>>();
    int32_t code =
        OnCallbacks([&] { return track.Configure(attribs.data(), configured->PlainCallback()); });
    if (code == PP_OK_COMPLETIONPENDING) code = configured->Wait(nullptr, wait);
    report.Set("configure", code);
    pp::VarArray results;
    pp::VarArray buffers;
    for (int i = 0; i < IntOr(data, "count", 1); ++i) {
      auto waiter = std::make_shared<Waiter<pp::AudioBuffer>>();
      pp::AudioBuffer buffer;
      int32_t result = OnCallbacks([&] { return track.GetBuffer(waiter->Callback()); });
      if (result == PP_OK_COMPLETIONPENDING) result = waiter->Wait(&buffer, wait);
      results.Set(results.GetLength(), result);
      if (result != PP_OK) continue;
      const int16_t* samples = static_cast<const int16_t*>(buffer.GetDataBuffer());
      int peak = 0;
      for (uint32_t s = 0; s < buffer.GetDataBufferSize() / 2; ++s)
        peak = std::max(peak, std::abs(int{samples[s]}));
      pp::VarDictionary item;
      item.Set("timestamp", buffer.GetTimestamp());
      item.Set("rate", static_cast<int32_t>(buffer.GetSampleRate()));
      item.Set("channels", static_cast<int32_t>(buffer.GetNumberOfChannels()));
      item.Set("sampleSize", static_cast<int32_t>(buffer.GetSampleSize()));
      item.Set("bytes", static_cast<int32_t>(buffer.GetDataBufferSize()));
      item.Set("samples", static_cast<int32_t>(buffer.GetNumberOfSamples()));
      item.Set("peak", peak);
      buffers.Set(buffers.GetLength(), item);
      track.RecycleBuffer(buffer);
    }
    report.Set("results", results);
    report.Set("buffers", buffers);
    Post("audio", report);
  }

  void Stats(const pp::VarDictionary& data) {
    const pp::Resource resource =
        data.Get("track").is_resource() ? data.Get("track").AsResource() : last_track_;
    stand_in::TrackStats stats;
    if (const auto video = resource.object_as<stand_in::VideoTrackObject>()) stats = video->stats();
    if (const auto audio = resource.object_as<stand_in::AudioTrackObject>()) stats = audio->stats();
    pp::VarDictionary report;
    report.Set("delivered", static_cast<double>(stats.delivered));
    report.Set("dropped", static_cast<double>(stats.dropped));
    report.Set("out", stats.out);
    report.Set("waiting", stats.waiting);
    report.Set("pending", stats.request_pending);
    Post("stats", report);
  }

  pp::SimpleThread requests_;
  pp::SimpleThread callbacks_;
  std::vector<pp::VideoFrame> held_frames_;  // probe thread only
  pp::Resource last_track_;                  // probe thread only
};

class ProbeModule : public pp::Module {
 public:
  pp::Instance* CreateInstance(PP_Instance instance) override {
    return new ProbeInstance(instance);
  }
};

}  // namespace

namespace pp {
Module* CreateModule() { return new ProbeModule(); }
}  // namespace pp
