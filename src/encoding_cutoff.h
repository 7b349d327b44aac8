// The point from which a recording no longer waits for its encoder: once it is cut, the pictures
// not encoded yet (those waiting for the encoding thread, and those the encoder holds back to look
// ahead) are dropped instead of encoded, so that the file can be finished at once with what it
// has. Sound goes on being written: it is cheap, and the file keeps what was heard.
//
// Shared by the recorder, which cuts (from the worker thread, or the instance's destruction, while
// the pipeline thread may be closing the file), and the writers behind the graph, which keep its
// counts and obey it on the pipeline and encoding threads. Lock-free: every field is atomic.
#ifndef VELMORA_ENCODING_CUTOFF_H_
#define VELMORA_ENCODING_CUTOFF_H_

#include <algorithm>
#include <atomic>

namespace velmora {

class EncodingCutoff {
 public:
  // Cuts from now on. The pictures known to be given up at this moment: those waiting for the
  // encoding thread and those the encoder holds back; not the one it is working on, which may
  // still reach the file. 0 after the first cut, so that a count is heard of once.
  int Cut() {
    if (cut_.exchange(true)) return 0;
    return std::max(0, waiting_.load()) + std::max(0, held_.load());
  }
  bool cut() const { return cut_.load(); }

  // A picture handed to the encoding thread (+1) or taken by it (-1).
  void AddWaiting(int delta) { waiting_ += delta; }
  // A picture given to the encoder (+1) or a picture's packet out of it (-1).
  void AddHeld(int delta) { held_ += delta; }

 private:
  std::atomic<bool> cut_{false};
  std::atomic<int> waiting_{0};
  std::atomic<int> held_{0};
};

}  // namespace velmora

#endif  // VELMORA_ENCODING_CUTOFF_H_
