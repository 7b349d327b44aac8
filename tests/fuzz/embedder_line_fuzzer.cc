// One input line of the page as the embedder's reader takes it: parsed, turned into the var the
// instance gets, and that var written back as the embedder would post it. Beyond not crashing,
// what the embedder writes must be one line that it reads back, and soon into the same text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <json/json.h>

#include "ppapi/cpp/var.h"
#include "track_grants.h"
#include "var_json.h"

namespace {

void Require(bool holds, const char* what, const std::string& text) {
  if (holds) return;
  fprintf(stderr, "%s: %s\n", what, text.c_str());
  abort();
}

// The text written for the var that `text` reads as.
std::string ReadBack(const std::string& text, const embedder::TrackGrants& grants) {
  Json::Value value;
  std::string error;
  Require(embedder::ParseJsonLine(text, &value, &error), "written text does not read back", text);
  const std::string written = embedder::VarToJson(embedder::VarFromJson(value, grants), grants);
  Require(written.find('\n') == std::string::npos, "written text is not one line", written);
  return written;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The built-in test tracks, as a worker started without options has them; kept for the run, as
  // the process keeps them.
  static const embedder::TrackGrants* grants = new embedder::TrackGrants();
  const std::string line(reinterpret_cast<const char*>(data), size);
  Json::Value value;
  std::string error;
  if (!embedder::ParseJsonLine(line, &value, &error)) {
    Require(!error.empty() && error.find('\n') == std::string::npos, "error is not one line",
            error);
    return 0;
  }
  const pp::Var message = embedder::VarFromJson(value, *grants);
  const std::string written = embedder::VarToJson(message, *grants);
  Require(written.find('\n') == std::string::npos, "written text is not one line", written);
  // Writing may change what a var holds (bytes that are not UTF-8 become U+FFFD, which may give
  // two keys one name or another order); after one more pass the text stays the same.
  const std::string once = ReadBack(written, *grants);
  const std::string twice = ReadBack(once, *grants);
  Require(twice == once, "written text changes when read back", once + " -> " + twice);
  return 0;
}
