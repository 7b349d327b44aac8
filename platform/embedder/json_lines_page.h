// The page as the embedder plays it: each message an instance posts becomes one JSON line on the
// transport, each console log one line "<level>: <text>" on the console. Called on any thread; a
// line is written whole under a lock. A crash handler's messages are written without that lock,
// from a buffer made with the page, by `write` alone.
#ifndef PLATFORM_EMBEDDER_JSON_LINES_PAGE_H_
#define PLATFORM_EMBEDDER_JSON_LINES_PAGE_H_

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "stand_in/page.h"
#include "track_grants.h"

namespace embedder {

class JsonLinesPage : public stand_in::Page {
 public:
  // Borrows the descriptors and the grants; both outlive the page.
  JsonLinesPage(int transport_fd, int console_fd, const TrackGrants& grants);

  void OnMessage(PP_Instance instance, const pp::Var& message) override;
  void OnConsole(PP_Instance instance, PP_LogLevel level, const pp::Var& value) override;
  void OnStringMessageFromSignal(PP_Instance instance, const char* type, const char* data,
                                 size_t size) override;
  // A console error of the embedder itself.
  void EmbedderError(const std::string& text);

 private:
  void WriteLine(int fd, std::recursive_mutex* mutex, std::string line);

  const int transport_fd_;
  const int console_fd_;
  const TrackGrants& grants_;
  std::recursive_mutex transport_mutex_;
  std::recursive_mutex console_mutex_;
  // The crash handler's line is put together here; used by the one crashing thread only.
  std::unique_ptr<char[]> signal_line_;
};

}  // namespace embedder

#endif  // PLATFORM_EMBEDDER_JSON_LINES_PAGE_H_
