// The platform's core services. Owned by the module; valid while the module lives. Any thread.
#ifndef PPAPI_CPP_CORE_H_
#define PPAPI_CPP_CORE_H_

#include "ppapi/c/pp_time.h"

namespace pp {

class Core {
 public:
  // Seconds on the platform's monotonic clock (the one message-loop delays use).
  PP_TimeTicks GetTimeTicks();

 private:
  friend class Module;
  Core() = default;
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
};

}  // namespace pp

#endif  // PPAPI_CPP_CORE_H_
