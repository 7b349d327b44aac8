// Makes completion callbacks that call a member of one object, with values bound at making time.
// A callback whose factory has been destroyed (or cancelled with `CancelAll`) calls nothing when it
// runs. With `ThreadSafeThreadTraits` callbacks may be made, run and dropped on any thread; the
// owner must still see to it that no callback is running while the object goes away (its
// threads are joined first), as the factory does not wait for running callbacks.
#ifndef PPAPI_UTILITY_COMPLETION_CALLBACK_FACTORY_H_
#define PPAPI_UTILITY_COMPLETION_CALLBACK_FACTORY_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <utility>

#include "ppapi/cpp/completion_callback.h"

namespace pp {

// Callbacks are made and run on several threads.
class ThreadSafeThreadTraits {};
// Callbacks are made and run on one thread. The stand-in locks in both cases.
class NonThreadSafeThreadTraits {};

template <typename T, typename ThreadTraits = NonThreadSafeThreadTraits>
class CompletionCallbackFactory {
 public:
  explicit CompletionCallbackFactory(T* object = nullptr)
      : back_pointer_(std::make_shared<BackPointer>(object)) {}
  ~CompletionCallbackFactory() { Detach(); }
  CompletionCallbackFactory(const CompletionCallbackFactory&) = delete;
  CompletionCallbackFactory& operator=(const CompletionCallbackFactory&) = delete;

  // Callbacks made so far call nothing; later ones call the object again.
  void CancelAll() {
    T* object = Detach();
    back_pointer_ = std::make_shared<BackPointer>(object);
  }

  // Sets the object of a factory made without one.
  void Initialize(T* object) {
    std::lock_guard<std::mutex> lock(back_pointer_->mutex);
    back_pointer_->object = object;
  }

  T* GetObject() {
    std::lock_guard<std::mutex> lock(back_pointer_->mutex);
    return back_pointer_->object;
  }

  // A callback that calls object->method(result, bound...).
  template <typename... Params, typename... Bound>
  CompletionCallback NewCallback(void (T::*method)(int32_t, Params...), const Bound&... bound) {
    static_assert(sizeof...(Params) == sizeof...(Bound), "one bound value per parameter");
    using Body = MethodBody<internal::CallbackBody, std::tuple<std::decay_t<Params>...>,
                            void (T::*)(int32_t, Params...), false>;
    return CompletionCallback(std::make_shared<Body>(back_pointer_, method, bound...));
  }

  // A callback with an output place; it calls object->method(result, output, bound...).
  template <typename Output, typename... Params, typename... Bound>
  CompletionCallbackWithOutput<std::decay_t<Output>> NewCallbackWithOutput(
      void (T::*method)(int32_t, Output, Params...), const Bound&... bound) {
    static_assert(sizeof...(Params) == sizeof...(Bound), "one bound value per parameter");
    using OutputType = std::decay_t<Output>;
    using Body =
        MethodBody<internal::OutputCallbackBody<OutputType>, std::tuple<std::decay_t<Params>...>,
                   void (T::*)(int32_t, Output, Params...), true>;
    return CompletionCallbackWithOutput<OutputType>(
        std::make_shared<Body>(back_pointer_, method, bound...));
  }

 private:
  struct BackPointer {
    explicit BackPointer(T* target) : object(target) {}
    std::mutex mutex;
    T* object;
  };

  template <typename Base, typename Values, typename Method, bool kWithOutput>
  class MethodBody : public Base {
   public:
    template <typename... Bound>
    MethodBody(std::shared_ptr<BackPointer> back_pointer, Method method, const Bound&... bound)
        : back_pointer_(std::move(back_pointer)), method_(method), values_(bound...) {}

    void Run(int32_t result) override {
      T* object;
      {
        std::lock_guard<std::mutex> lock(back_pointer_->mutex);
        object = back_pointer_->object;
      }
      if (!object) return;
      Call(object, result, std::make_index_sequence<std::tuple_size<Values>::value>());
    }

   private:
    template <size_t... I>
    void Call(T* object, int32_t result, std::index_sequence<I...>) {
      if constexpr (kWithOutput) {
        (object->*method_)(result, this->output, std::get<I>(values_)...);
      } else {
        (object->*method_)(result, std::get<I>(values_)...);
      }
    }

    std::shared_ptr<BackPointer> back_pointer_;
    Method method_;
    Values values_;
  };

  T* Detach() {
    std::lock_guard<std::mutex> lock(back_pointer_->mutex);
    T* object = back_pointer_->object;
    back_pointer_->object = nullptr;
    return object;
  }

  std::shared_ptr<BackPointer> back_pointer_;
};

}  // namespace pp

#endif  // PPAPI_UTILITY_COMPLETION_CALLBACK_FACTORY_H_
