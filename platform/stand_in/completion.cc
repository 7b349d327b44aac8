/*
 * Wraps a plain C function or a std::function in a shared callback body that runs at most when its
 * Claim succeeds, and lets a request's callback be kept together with the requesting thread's
 * message loop and later completed by posting work to that loop.
 */
#include "stand_in/completion.h"

#include <utility>

#include "ppapi/c/pp_errors.h"

namespace pp {
namespace {

class FunctionBody : public internal::CallbackBody {
 public:
  FunctionBody(PP_CompletionCallback_Func func, void* user_data)
      : func_(func), user_data_(user_data) {}
  void Run(int32_t result) override {
    // A null function pointer makes the callback a no-op rather than a crash.
    if (func_) func_(user_data_, result);
  }

 private:
  PP_CompletionCallback_Func func_;
  void* user_data_;
};

}  // namespace

CompletionCallback::CompletionCallback(PP_CompletionCallback_Func func, void* user_data)
    : body_(std::make_shared<FunctionBody>(func, user_data)) {}

void CompletionCallback::Run(int32_t result) const {
  // A default or moved-from callback has no body and does nothing; otherwise the body runs only
  // when Claim returns true.
  if (body_ && body_->Claim()) body_->Run(result);
}

}  // namespace pp

namespace stand_in {
namespace {

class StdFunctionBody : public pp::internal::CallbackBody {
 public:
  explicit StdFunctionBody(std::function<void(int32_t)> function)
      : function_(std::move(function)) {}
  void Run(int32_t result) override {
    if (function_) function_(result);
  }

 private:
  std::function<void(int32_t)> function_;
};

}  // namespace

pp::CompletionCallback MakeCallback(std::function<void(int32_t result)> function) {
  return pp::CompletionCallback(std::make_shared<StdFunctionBody>(std::move(function)));
}

PendingCompletion::PendingCompletion(const pp::CompletionCallback& callback)
    : callback_(callback), loop_(pp::MessageLoop::GetCurrent()) {}

bool PendingCompletion::Complete(int32_t result, int64_t delay_ms) {
  // Members are reset explicitly after the moves, so the pending completion is null afterwards
  // even when posting fails or nothing was kept.
  pp::CompletionCallback callback = std::move(callback_);
  pp::MessageLoop loop = std::move(loop_);
  callback_ = pp::CompletionCallback();
  loop_ = pp::MessageLoop();
  if (callback.is_null() || loop.is_null()) return false;
  // The posted work ignores its own result and runs the kept callback with the captured `result`;
  // true only when PostWork returns PP_OK.
  return loop.PostWork(MakeCallback([callback, result](int32_t) { callback.Run(result); }),
                       delay_ms) == PP_OK;
}

}  // namespace stand_in
