// The request and buffer rules shared by video and audio tracks: one outstanding request of each
// kind, at most `capacity` items out of the track (handed out and not recycled, or waiting), items
// that find no room dropped (the oldest waiting one gives way to a fresh one), requests completed
// on the loop of the thread that made them. Completions are posted after the track's lock is
// released, so a callback dropped unrun cannot reenter the lock.
#ifndef PLATFORM_PPAPI_TRACK_CORE_H_
#define PLATFORM_PPAPI_TRACK_CORE_H_

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "ppapi/c/pp_errors.h"
#include "ppapi/cpp/completion_callback.h"
#include "ppapi/cpp/message_loop.h"
#include "stand_in/completion.h"
#include "stand_in/media_track.h"

namespace stand_in {

class TrackState {
 public:
  virtual ~TrackState() = default;
};

// `Item` is the frame or buffer object, `Wrapper` the pp:: class that refers to it.
template <typename Item, typename Wrapper>
class TrackCore : public TrackState {
 public:
  explicit TrackCore(int default_capacity) : capacity_(default_capacity) {}

  // A batch of completions to post once the lock is released.
  using Completions = std::vector<std::pair<PendingCompletion, int32_t>>;
  static void Post(Completions* completions) {
    for (auto& completion : *completions) completion.first.Complete(completion.second);
    completions->clear();
  }

  void SetFirstUseHandler(std::function<void()> handler) { first_use_ = std::move(handler); }

  int32_t Request(const pp::CompletionCallbackWithOutput<Wrapper>& callback) {
    NoteUse();
    Completions completions;
    int32_t result = PP_OK_COMPLETIONPENDING;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      result = RequestLocked(callback, &completions);
    }
    Post(&completions);
    return result;
  }

  // `apply` checks and takes the attribute values under the lock; it returns PP_OK, or the code
  // that the configure completes with. `still_fit` tells, after a successful apply, whether what
  // waits in the track still fits the new settings; what does not is dropped.
  template <typename Apply, typename StillFit>
  int32_t Configure(const pp::CompletionCallback& callback, int32_t refusal, Apply apply,
                    StillFit still_fit) {
    Completions completions;
    int64_t delay_ms = 0;
    const int32_t result =
        ConfigureLocked(callback, refusal, apply, still_fit, &completions, &delay_ms);
    for (auto& completion : completions) completion.first.Complete(completion.second, delay_ms);
    // The first settings are in place before the source starts delivering.
    NoteUse();
    return result;
  }

  template <typename Apply, typename StillFit>
  int32_t ConfigureLocked(const pp::CompletionCallback& callback, int32_t refusal, Apply apply,
                          StillFit still_fit, Completions* out, int64_t* delay_ms) {
    Completions& completions = *out;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (callback.is_null()) return PP_ERROR_BADARGUMENT;
      if (refuse_configure_ != PP_OK) return std::exchange(refuse_configure_, PP_OK);
      if (refusal != PP_OK) return refusal;
      if (configure_outstanding_->load()) return PP_ERROR_INPROGRESS;
      PendingCompletion pending(Guarded(callback, configure_outstanding_));
      if (!pending.has_loop()) return PP_ERROR_NO_MESSAGE_LOOP;
      configure_outstanding_->store(true);
      int32_t code = std::exchange(fail_configure_, PP_OK);
      if (code == PP_OK) code = closed_ ? PP_ERROR_ABORTED : apply();
      if (code == PP_OK) {
        ++configures_;
        if (!still_fit()) waiting_.clear();
        while (!waiting_.empty() && Out() > capacity_) {
          waiting_.pop_front();
          ++dropped_;
        }
      }
      completions.emplace_back(std::move(pending), code);
      *delay_ms = std::exchange(configure_delay_ms_, 0);
    }
    return PP_OK_COMPLETIONPENDING;
  }

  int32_t Recycle(const std::shared_ptr<Item>& item) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!item || item->track() != this) return PP_ERROR_BADRESOURCE;
    for (auto it = handed_out_.begin(); it != handed_out_.end(); ++it) {
      if (*it == item.get()) {
        handed_out_.erase(it);
        return PP_OK;
      }
    }
    return PP_ERROR_BADRESOURCE;
  }

  // True when an item offered now would be kept.
  bool HasRoom() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !ended_ && (Out() < capacity_ || !waiting_.empty());
  }

  bool Deliver(std::shared_ptr<Item> item) {
    Completions completions;
    bool kept = true;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (ended_) return false;
      ++delivered_;
      if (pending_.second && Out() < capacity_) {
        HandOut(std::move(item), &completions);
      } else if (Out() < capacity_) {
        waiting_.push_back(std::move(item));
      } else if (!waiting_.empty()) {
        waiting_.pop_front();
        ++dropped_;
        waiting_.push_back(std::move(item));
      } else {
        ++dropped_;
        kept = false;
      }
    }
    Post(&completions);
    return kept;
  }

  void NoteDropped() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++delivered_;
    ++dropped_;
  }

  void End(bool close) {
    Completions completions;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ended_ = true;
      if (close) {
        closed_ = true;
        waiting_.clear();
      }
      if (pending_.second && waiting_.empty()) {
        completions.emplace_back(std::move(pending_.first), EndCode());
        pending_ = {};
      }
    }
    Post(&completions);
  }

  bool HasEnded() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
  }

  void FailNextRequest(int32_t code) {
    std::lock_guard<std::mutex> lock(mutex_);
    fail_request_ = code;
  }
  void RefuseNextRequest(int32_t code) {
    std::lock_guard<std::mutex> lock(mutex_);
    refuse_request_ = code;
  }
  void FailNextConfigure(int32_t code) {
    std::lock_guard<std::mutex> lock(mutex_);
    fail_configure_ = code;
  }
  void RefuseNextConfigure(int32_t code) {
    std::lock_guard<std::mutex> lock(mutex_);
    refuse_configure_ = code;
  }
  void DelayNextConfigure(int64_t ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    configure_delay_ms_ = ms;
  }

  TrackStats Stats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    TrackStats stats;
    stats.delivered = delivered_;
    stats.dropped = dropped_;
    stats.out = static_cast<int>(handed_out_.size());
    stats.waiting = static_cast<int>(waiting_.size());
    stats.capacity = capacity_;
    stats.request_pending = pending_.second != nullptr;
    stats.configures = configures_;
    stats.ended = ended_;
    return stats;
  }

 protected:
  // Held by the subclasses' configure and delivery code as well.
  mutable std::mutex mutex_;
  int capacity_;

 private:
  using Flag = std::shared_ptr<std::atomic<bool>>;

  // Clears `flag` when the callback runs, or when it is dropped without running (its loop went
  // away), so that the track takes requests again either way.
  class FlagClearer {
   public:
    explicit FlagClearer(Flag flag) : flag_(std::move(flag)) {}
    ~FlagClearer() { flag_->store(false); }

   private:
    Flag flag_;
  };

  static pp::CompletionCallback Guarded(const pp::CompletionCallback& callback, const Flag& flag) {
    auto clearer = std::make_shared<FlagClearer>(flag);
    return MakeCallback([callback, clearer](int32_t result) mutable {
      clearer.reset();
      callback.Run(result);
    });
  }

  void NoteUse() {
    if (first_use_ && !used_.exchange(true)) first_use_();
  }

  int Out() const { return static_cast<int>(handed_out_.size() + waiting_.size()); }

  int32_t EndCode() const { return closed_ ? PP_ERROR_ABORTED : PP_ERROR_FAILED; }

  int32_t RequestLocked(const pp::CompletionCallbackWithOutput<Wrapper>& callback,
                        Completions* completions) {
    if (callback.is_null()) return PP_ERROR_BADARGUMENT;
    if (refuse_request_ != PP_OK) return std::exchange(refuse_request_, PP_OK);
    if (request_outstanding_->load()) return PP_ERROR_INPROGRESS;
    PendingCompletion pending(Guarded(callback, request_outstanding_));
    if (!pending.has_loop()) return PP_ERROR_NO_MESSAGE_LOOP;
    request_outstanding_->store(true);
    const int32_t failure = std::exchange(fail_request_, PP_OK);
    if (failure != PP_OK) {
      completions->emplace_back(std::move(pending), failure);
    } else if (!waiting_.empty()) {
      std::shared_ptr<Item> item = std::move(waiting_.front());
      waiting_.pop_front();
      pending_ = {std::move(pending), callback.output()};
      // It counted as out while it waited; it is handed out now.
      HandOutCounted(std::move(item), completions);
    } else if (ended_) {
      completions->emplace_back(std::move(pending), EndCode());
    } else {
      pending_ = {std::move(pending), callback.output()};
    }
    return PP_OK_COMPLETIONPENDING;
  }

  void HandOut(std::shared_ptr<Item> item, Completions* completions) {
    HandOutCounted(std::move(item), completions);
  }

  void HandOutCounted(std::shared_ptr<Item> item, Completions* completions) {
    handed_out_.push_back(item.get());
    *pending_.second = Wrapper(pp::Resource(std::move(item)));
    completions->emplace_back(std::move(pending_.first), PP_OK);
    pending_ = {};
  }

  std::deque<std::shared_ptr<Item>> waiting_;
  // Items handed out and not recycled; compared by address only (the holder keeps them alive).
  std::vector<const Item*> handed_out_;
  std::pair<PendingCompletion, Wrapper*> pending_{};
  Flag request_outstanding_ = std::make_shared<std::atomic<bool>>(false);
  Flag configure_outstanding_ = std::make_shared<std::atomic<bool>>(false);
  std::function<void()> first_use_;  // set before the track is used
  std::atomic<bool> used_{false};
  bool ended_ = false;
  bool closed_ = false;
  int32_t fail_request_ = PP_OK;
  int32_t refuse_request_ = PP_OK;
  int32_t fail_configure_ = PP_OK;
  int32_t refuse_configure_ = PP_OK;
  int64_t configure_delay_ms_ = 0;
  int64_t delivered_ = 0;
  int64_t dropped_ = 0;
  int configures_ = 0;
};

}  // namespace stand_in

#endif  // PLATFORM_PPAPI_TRACK_CORE_H_
