// The embedder (this folder): main(), which plays the browser, and its JSON Lines page.
#include "json_lines_page.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>

#include "var_json.h"

namespace embedder {
namespace {

// Room for a crash report escaped as a JSON string; a longer line goes out in several writes.
constexpr size_t kSignalLineSize = 256 * 1024;

// Every byte to `fd`, by `write` alone.
void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // the page is gone; its end of input ends the process
    data += written;
    size -= static_cast<size_t>(written);
  }
}

// A line put together in a fixed buffer and written out whenever the buffer fills.
class SignalLine {
 public:
  SignalLine(int fd, char* buffer) : fd_(fd), buffer_(buffer) {}
  void Put(const char* data, size_t size) {
    while (size > 0) {
      if (length_ == kSignalLineSize) Flush();
      const size_t room = kSignalLineSize - length_;
      const size_t piece = size < room ? size : room;
      std::memcpy(buffer_ + length_, data, piece);
      length_ += piece;
      data += piece;
      size -= piece;
    }
  }
  void Put(const char* text) { Put(text, std::strlen(text)); }
  void Flush() {
    WriteAll(fd_, buffer_, length_);
    length_ = 0;
  }

 private:
  const int fd_;
  char* const buffer_;
  size_t length_ = 0;
};

const char* LevelName(PP_LogLevel level) {
  switch (level) {
    case PP_LOGLEVEL_TIP:
      return "tip";
    case PP_LOGLEVEL_LOG:
      return "log";
    case PP_LOGLEVEL_WARNING:
      return "warning";
    case PP_LOGLEVEL_ERROR:
      return "error";
  }
  return "log";
}

}  // namespace

JsonLinesPage::JsonLinesPage(int transport_fd, int console_fd, const TrackGrants& grants)
    : transport_fd_(transport_fd),
      console_fd_(console_fd),
      grants_(grants),
      signal_line_(new char[kSignalLineSize]) {}

void JsonLinesPage::OnMessage(PP_Instance instance, const pp::Var& message) {
  WriteLine(transport_fd_, &transport_mutex_, VarToJson(message, grants_));
}

void JsonLinesPage::OnConsole(PP_Instance instance, PP_LogLevel level, const pp::Var& value) {
  std::string text = value.is_string() ? value.AsString() : VarToJson(value, grants_);
  // Texts often end in their own line end ("initializing worker module\n"); the line gets one.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  WriteLine(console_fd_, &console_mutex_, std::string(LevelName(level)) + ": " + text);
}

void JsonLinesPage::OnStringMessageFromSignal(PP_Instance instance, const char* type,
                                              const char* data, size_t size) {
  // The same line as OnMessage gives for the dictionary {"type": type, "data": data}.
  SignalLine line(transport_fd_, signal_line_.get());
  auto put = [&line](const char* piece, size_t piece_size) { line.Put(piece, piece_size); };
  line.Put("{\"type\":");
  WriteJsonString(type, std::strlen(type), put);
  line.Put(",\"data\":");
  WriteJsonString(data, size, put);
  line.Put("}\n");
  line.Flush();
}

void JsonLinesPage::EmbedderError(const std::string& text) {
  WriteLine(console_fd_, &console_mutex_, "error: embedder: " + text);
}

void JsonLinesPage::WriteLine(int fd, std::recursive_mutex* mutex, std::string line) {
  line.push_back('\n');
  std::lock_guard<std::recursive_mutex> lock(*mutex);
  WriteAll(fd, line.data(), line.size());
}

}  // namespace embedder
