// A stand-in hook of the page's side of the conversation: no part of the platform it stands in
// for, where a page that has sent its last message is still there to read the answers until it
// goes away with the plug-in. Here the page's input can end while answers are still owed; by
// default that ends the instance at once. An instance that owes the page the outcome of what it
// was sent asks to finish that first.
#ifndef STAND_IN_HOOK_PAGE_INPUT_H_
#define STAND_IN_HOOK_PAGE_INPUT_H_

#include "ppapi/c/pp_instance.h"

// Makes the end of the page's input call `on_input_end(user_data)` on the main thread instead of
// ending the instance; the instance then calls stand_in_page_input_answered once it has answered
// everything the page sent. A null `on_input_end` puts the default back (an instance does so
// before it goes). Main thread only.
void stand_in_finish_before_input_end(PP_Instance instance, void (*on_input_end)(void* user_data),
                                      void* user_data);

// Everything the page sent before its input ended has been answered: the instance may be ended.
// Any thread.
void stand_in_page_input_answered(PP_Instance instance);

#endif  // STAND_IN_HOOK_PAGE_INPUT_H_
