// The module's object for one embedding element of the page. The platform creates it through
// `Module::CreateInstance`, calls `Init` once and `HandleMessage` per message on the main thread,
// and destroys it on the main thread. `PostMessage` and `LogToConsole` may be called on any thread.
#ifndef PPAPI_CPP_INSTANCE_H_
#define PPAPI_CPP_INSTANCE_H_

#include <cstdint>

#include "ppapi/c/pp_instance.h"
#include "ppapi/c/ppb_console.h"
#include "ppapi/cpp/var.h"

namespace pp {

class InputEvent;
class Rect;
class URLLoader;
class View;

class Instance {
 public:
  explicit Instance(PP_Instance instance);
  virtual ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // The embedding element's attributes; the default accepts them all.
  virtual bool Init(uint32_t argc, const char* argn[], const char* argv[]);
  // The remaining notifications of the page; the defaults ignore them.
  virtual void DidChangeView(const View& view);
  virtual void DidChangeView(const Rect& position, const Rect& clip);
  virtual void DidChangeFocus(bool has_focus);
  virtual bool HandleInputEvent(const InputEvent& event);
  virtual bool HandleDocumentLoad(const URLLoader& url_loader);
  // A message that the page posted; the default ignores it.
  virtual void HandleMessage(const Var& message);

  // Sends a value to the page. Text already written to the terminal device reaches the page
  // first, so a thread's output arrives before the message it posts after writing it.
  void PostMessage(const Var& message);
  // One line on the page's console.
  void LogToConsole(PP_LogLevel level, const Var& value);

  PP_Instance pp_instance() const { return pp_instance_; }

 private:
  const PP_Instance pp_instance_;
};

}  // namespace pp

#endif  // PPAPI_CPP_INSTANCE_H_
