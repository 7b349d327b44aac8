// The state of the editing instance's one edit, shared by the main thread, which answers "cancel",
// and the worker thread, which starts the edit and ends it when both outputs are done. A run ends
// either cancelled or done, never first as one and then as the other: each end moves the state on
// from Started in one compare-and-exchange, so exactly one of two ends that meet wins, and the
// other sees that it lost. Lock-free; any thread.
#ifndef VELMORA_EDIT_RUN_STATE_H_
#define VELMORA_EDIT_RUN_STATE_H_

#include <atomic>

namespace velmora {

enum class EditState : int {
  Inactive = 0,   // the only state that accepts "start"
  Started = 1,    // an edit runs
  Cancelled = 2,  // "cancel" arrived while it ran
  Done = 3,       // both graph outputs reached their end
};

class EditRunState {
 public:
  EditState get() const { return static_cast<EditState>(state_.load()); }
  // An accepted "start", on the worker thread while no edit runs.
  void Start() { state_.store(static_cast<int>(EditState::Started)); }
  // Started to `end` (Cancelled or Done); false, with the state left as it was, when no edit
  // runs, also when the other end has just come first.
  bool End(EditState end) {
    int expected = static_cast<int>(EditState::Started);
    return state_.compare_exchange_strong(expected, static_cast<int>(end));
  }

 private:
  std::atomic<int> state_{static_cast<int>(EditState::Inactive)};
};

}  // namespace velmora

#endif  // VELMORA_EDIT_RUN_STATE_H_
