// The embedder (this folder): main(), which plays the browser, and its JSON Lines page.
#include "json_lines_page.h"

#include <errno.h>
#include <unistd.h>

#include "var_json.h"

namespace embedder {
namespace {

const char* LevelName(PP_LogLevel level) {
  switch (level) {
    case PP_LOGLEVEL_TIP: return "tip";
    case PP_LOGLEVEL_LOG: return "log";
    case PP_LOGLEVEL_WARNING: return "warning";
    case PP_LOGLEVEL_ERROR: return "error";
  }
  return "log";
}

}  // namespace

JsonLinesPage::JsonLinesPage(int transport_fd, int console_fd, const TrackGrants& grants)
    : transport_fd_(transport_fd), console_fd_(console_fd), grants_(grants) {}

void JsonLinesPage::OnMessage(PP_Instance instance, const pp::Var& message) {
  WriteLine(transport_fd_, &transport_mutex_, VarToJson(message, grants_));
}

void JsonLinesPage::OnConsole(PP_Instance instance, PP_LogLevel level, const pp::Var& value) {
  std::string text = value.is_string() ? value.AsString() : VarToJson(value, grants_);
  // Texts often end in their own line end ("initializing worker module\n"); the line gets one.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  WriteLine(console_fd_, &console_mutex_, std::string(LevelName(level)) + ": " + text);
}

void JsonLinesPage::EmbedderError(const std::string& text) {
  WriteLine(console_fd_, &console_mutex_, "error: embedder: " + text);
}

void JsonLinesPage::WriteLine(int fd, std::recursive_mutex* mutex, std::string line) {
  line.push_back('\n');
  std::lock_guard<std::recursive_mutex> lock(*mutex);
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // the page is gone; its end of input ends the process
    data += written;
    left -= static_cast<size_t>(written);
  }
}

}  // namespace embedder
