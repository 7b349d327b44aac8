// The entry of encoder_worker: the platform's module factory returns the recording worker's
// module, which makes one VideoEncoderInstance per embedding element. Main thread.
#include "ppapi/cpp/module.h"
#include "video_encoder_instance.h"

class VideoEncoderModule : public pp::Module {
 public:
  pp::Instance* CreateInstance(PP_Instance instance) override {
    return new velmora::VideoEncoderInstance(instance);
  }
};

namespace pp {

Module* CreateModule() { return new VideoEncoderModule; }

}  // namespace pp
