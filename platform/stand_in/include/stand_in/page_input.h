// The embedder's side of the page-input hook (stand_in_hook/page_input.h): what the end of the
// page's input does to an instance. Embedder and test side only.
#ifndef STAND_IN_PAGE_INPUT_H_
#define STAND_IN_PAGE_INPUT_H_

#include <functional>

#include "ppapi/c/pp_instance.h"

namespace stand_in {

// The page's input has ended: `end_instance` runs at once, unless the instance asked to finish
// first; it then runs once the instance has answered what it was sent (on whichever thread says
// so). Main thread.
void EndPageInput(PP_Instance instance, std::function<void()> end_instance);

}  // namespace stand_in

#endif  // STAND_IN_PAGE_INPUT_H_
