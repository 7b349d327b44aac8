#include "ppapi/cpp/module.h"

#include <atomic>

namespace pp {
namespace {

std::atomic<Module*> the_module{nullptr};

// The stand-in offers no browser interfaces by name: the wrappers reach it directly.
const void* GetInterface(const char* interface_name) { return nullptr; }

}  // namespace

Module::Module() : core_(new Core) { the_module.store(this); }

Module::~Module() {
  Module* self = this;
  the_module.compare_exchange_strong(self, nullptr);
}

Module* Module::Get() { return the_module.load(); }

bool Module::Init() { return true; }

PPB_GetInterface Module::get_browser_interface() const { return &GetInterface; }

const void* Module::GetBrowserInterface(const char* interface_name) {
  return GetInterface(interface_name);
}

}  // namespace pp
