// A stand-in hook of the crash path: no part of the platform it stands in for. A crash handler
// must not build vars (the crash may come from inside the allocator, or from a thread that holds a
// lock), so the system posts its crash report, and the terminal's text handed on before it,
// through this call instead of pp::Instance::PostMessage.
#ifndef STAND_IN_HOOK_CRASH_MESSAGE_H_
#define STAND_IN_HOOK_CRASH_MESSAGE_H_

#include <cstddef>

#include "ppapi/c/pp_instance.h"

// Posts {"type": type, "data": the `size` bytes at `data` as a string} for `instance`, after what
// the terminal holds, without allocating or waiting on a lock. Only on the crashing thread, in
// signal context.
void stand_in_post_string_message_from_signal(PP_Instance instance, const char* type,
                                              const char* data, size_t size);

#endif  // STAND_IN_HOOK_CRASH_MESSAGE_H_
