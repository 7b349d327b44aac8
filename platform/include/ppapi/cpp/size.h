// A width and a height in pixels.
#ifndef PPAPI_CPP_SIZE_H_
#define PPAPI_CPP_SIZE_H_

namespace pp {

class Size {
 public:
  // A default-made Size is 0 x 0, taken from the member initializers below.
  Size() = default;
  Size(int width, int height) : width_(width), height_(height) {}

  int width() const { return width_; }
  int height() const { return height_; }
  void set_width(int width) { width_ = width; }
  void set_height(int height) { height_ = height; }

  // Equal only when both dimensions match, so 2 x 3 and 3 x 2 differ; operator!= is built on this.
  bool operator==(const Size& other) const {
    return width_ == other.width_ && height_ == other.height_;
  }
  bool operator!=(const Size& other) const { return !(*this == other); }

 private:
  int width_ = 0;
  int height_ = 0;
};

}  // namespace pp

#endif  // PPAPI_CPP_SIZE_H_
