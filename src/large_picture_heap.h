// glibc's heap settings for work that takes and frees large pictures over and over: a recording's
// graph copies every main picture that the camera is drawn into, a GIF export's batches hold some
// tens of MB of pictures for a moment. Left to itself, the heap hands such blocks back to the
// system as they are freed (or maps each on its own) and takes them again page by page, and a
// page first touched costs more than the copy into it: at 2560x1440 and 30/s with the camera,
// 0.2 of a processor in page faults. While a hold lives, blocks up to the largest that glibc's own
// adjustment ever keeps in the heap (32 MiB: a 3840x2160 picture is 12 MiB) come from the heap,
// and the heap keeps up to twice that freed at its top.
//
// The settings are the whole process's: they hold while any holder lives, and the last one to go
// puts glibc's defaults back and gives what the heap kept to the system. Any thread.
#ifndef VELMORA_LARGE_PICTURE_HEAP_H_
#define VELMORA_LARGE_PICTURE_HEAP_H_

namespace velmora {

class LargePictureHeap {
 public:
  enum class Heaps {
    kPerThread,  // glibc's own: a thread that allocates may get a heap of its own
    // Threads made from now on share one heap, so that what one frees serves the others (an
    // export's batches run on several threads); threads that have a heap keep it.
    kShared,
  };

  explicit LargePictureHeap(Heaps heaps = Heaps::kPerThread);
  ~LargePictureHeap();
  LargePictureHeap(const LargePictureHeap&) = delete;
  LargePictureHeap& operator=(const LargePictureHeap&) = delete;

 private:
  const Heaps heaps_;
};

}  // namespace velmora

#endif  // VELMORA_LARGE_PICTURE_HEAP_H_
