// The entry of edit_worker: the module that the platform loads, which makes editing instances.
#include "edit_instance.h"
#include "ppapi/cpp/module.h"

class EditModule : public pp::Module {
 public:
  pp::Instance* CreateInstance(PP_Instance instance) override {
    return new velmora::EditInstance(instance);
  }
};

namespace pp {

Module* CreateModule() { return new EditModule; }

}  // namespace pp
