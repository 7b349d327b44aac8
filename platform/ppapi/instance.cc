// The stand-in's Pepper object wrappers (this folder): the implementation of include/ppapi, the
// interface the system's code is written against. Here: `pp::Instance`.
#include "ppapi/cpp/instance.h"

#include <atomic>

#include "ppapi/cpp/instance_handle.h"
#include "stand_in/page.h"
#include "stand_in/terminal.h"

namespace pp {

// A null instance gives a handle of 0.
InstanceHandle::InstanceHandle(Instance* instance)
    : pp_instance_(instance ? instance->pp_instance() : 0) {}

Instance::Instance(PP_Instance instance) : pp_instance_(instance) {}
Instance::~Instance() = default;

// Default hooks for subclasses to override: Init accepts any argument list, the input and
// document-load handlers report the event as unhandled, and the rest do nothing.
bool Instance::Init(uint32_t argc, const char* argn[], const char* argv[]) { return true; }
void Instance::DidChangeView(const View& view) {}
void Instance::DidChangeView(const Rect& position, const Rect& clip) {}
void Instance::DidChangeFocus(bool has_focus) {}
bool Instance::HandleInputEvent(const InputEvent& event) { return false; }
bool Instance::HandleDocumentLoad(const URLLoader& url_loader) { return false; }
void Instance::HandleMessage(const Var& message) {}

// The terminal is flushed before the page sees the message; with no page set, the flush still
// happens and the message is dropped.
void Instance::PostMessage(const Var& message) {
  stand_in::FlushTerminal();
  if (stand_in::Page* page = stand_in::GetPage()) page->OnMessage(pp_instance_, message);
}

// With no page set, the console line is dropped.
void Instance::LogToConsole(PP_LogLevel level, const Var& value) {
  if (stand_in::Page* page = stand_in::GetPage()) page->OnConsole(pp_instance_, level, value);
}

}  // namespace pp
