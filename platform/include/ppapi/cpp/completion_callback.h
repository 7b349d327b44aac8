// What runs when an asynchronous call completes, or when posted work comes due. A callback runs at
// most once: copies share it, and a second run through any copy does nothing. Dropping every copy
// without running it releases what it holds. Copies may be made and dropped on any thread.
#ifndef PPAPI_CPP_COMPLETION_CALLBACK_H_
#define PPAPI_CPP_COMPLETION_CALLBACK_H_

#include <atomic>
#include <cstdint>
#include <memory>

#include "ppapi/c/pp_completion_callback.h"

namespace pp {

namespace internal {

// The shared body of a callback. `Run` is called once.
class CallbackBody {
 public:
  virtual ~CallbackBody() = default;
  virtual void Run(int32_t result) = 0;

  // True for the first caller only.
  bool Claim() { return !ran_.exchange(true); }

 private:
  std::atomic<bool> ran_{false};
};

// A body that also holds the output an asynchronous call fills in before it completes.
template <typename T>
class OutputCallbackBody : public CallbackBody {
 public:
  T output{};
};

}  // namespace internal

class CompletionCallback {
 public:
  // A null callback: running it does nothing, and calls that take one refuse it.
  CompletionCallback() = default;
  CompletionCallback(PP_CompletionCallback_Func func, void* user_data);
  explicit CompletionCallback(std::shared_ptr<internal::CallbackBody> body)
      : body_(std::move(body)) {}

  // Runs the callback with `result` on the calling thread, the first time only.
  void Run(int32_t result) const;

  bool is_null() const { return body_ == nullptr; }
  bool IsOptional() const { return false; }

 protected:
  const std::shared_ptr<internal::CallbackBody>& body() const { return body_; }

 private:
  std::shared_ptr<internal::CallbackBody> body_;
};

// A callback with a place for the call's output (a frame, a buffer...), which the platform fills in
// before it runs the callback; the callback's member then gets it after the result code.
template <typename T>
class CompletionCallbackWithOutput : public CompletionCallback {
 public:
  CompletionCallbackWithOutput() = default;
  explicit CompletionCallbackWithOutput(std::shared_ptr<internal::OutputCallbackBody<T>> body)
      : CompletionCallback(body), output_body_(std::move(body)) {}

  // Where the output goes; null for a null callback.
  T* output() const { return output_body_ ? &output_body_->output : nullptr; }

 private:
  std::shared_ptr<internal::OutputCallbackBody<T>> output_body_;
};

}  // namespace pp

#endif  // PPAPI_CPP_COMPLETION_CALLBACK_H_
