// The stand-in behind stand_in_hook/page_input.h: one registration per instance, kept while the
// instance lives, and the embedder's way of ending an instance once its input has ended.
#include "stand_in/page_input.h"

#include <map>
#include <mutex>
#include <utility>

#include "stand_in_hook/page_input.h"

namespace stand_in {
namespace {

struct Registration {
  void (*on_input_end)(void*) = nullptr;
  void* user_data = nullptr;
  // Set once the input has ended and the instance is finishing.
  std::function<void()> end_instance;
};

std::mutex& RegistryMutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<PP_Instance, Registration>& Registry() {
  static std::map<PP_Instance, Registration> registry;
  return registry;
}

}  // namespace

void EndPageInput(PP_Instance instance, std::function<void()> end_instance) {
  void (*on_input_end)(void*) = nullptr;
  void* user_data = nullptr;
  {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    auto found = Registry().find(instance);
    if (found != Registry().end()) {
      found->second.end_instance = std::move(end_instance);
      on_input_end = found->second.on_input_end;
      user_data = found->second.user_data;
    }
  }
  // Called without the lock: the instance may answer at once, from this thread.
  if (on_input_end) {
    on_input_end(user_data);
  } else if (end_instance) {
    end_instance();
  }
}

}  // namespace stand_in

void stand_in_finish_before_input_end(PP_Instance instance, void (*on_input_end)(void*),
                                      void* user_data) {
  std::lock_guard<std::mutex> lock(stand_in::RegistryMutex());
  if (on_input_end == nullptr) {
    stand_in::Registry().erase(instance);
    return;
  }
  stand_in::Registration& registration = stand_in::Registry()[instance];
  registration.on_input_end = on_input_end;
  registration.user_data = user_data;
}

void stand_in_page_input_answered(PP_Instance instance) {
  std::function<void()> end_instance;
  {
    std::lock_guard<std::mutex> lock(stand_in::RegistryMutex());
    auto found = stand_in::Registry().find(instance);
    if (found == stand_in::Registry().end()) return;
    end_instance = std::move(found->second.end_instance);
  }
  if (end_instance) end_instance();
}
