// The loaded executable's module: made once by `pp::CreateModule` (which the executable defines),
// it makes the instances. One module exists per process; `Module::Get` finds it from anywhere.
#ifndef PPAPI_CPP_MODULE_H_
#define PPAPI_CPP_MODULE_H_

#include <memory>

#include "ppapi/c/pp_instance.h"
#include "ppapi/c/pp_module.h"
#include "ppapi/c/ppb.h"
#include "ppapi/cpp/core.h"

namespace pp {

class Instance;

class Module {
 public:
  // Becomes the process's module.
  Module();
  virtual ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // The process's module, or null before one was made.
  static Module* Get();

  // Called by the platform once after construction; the default succeeds.
  virtual bool Init();
  virtual Instance* CreateInstance(PP_Instance instance) = 0;

  Core* core() { return core_.get(); }
  PPB_GetInterface get_browser_interface() const;
  const void* GetBrowserInterface(const char* interface_name);
  PP_Module pp_module() const { return 1; }

 private:
  std::unique_ptr<Core> core_;
};

// Defined by the executable: makes its module. The platform calls it once at start-up.
Module* CreateModule();

}  // namespace pp

#endif  // PPAPI_CPP_MODULE_H_
