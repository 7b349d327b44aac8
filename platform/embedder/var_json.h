// The page's JSON values and the instance's vars, both ways. Integers within 32 bits become int
// vars; other numbers (a fraction, an exponent, or an integer beyond 32 bits) double vars; null,
// arrays and objects null, array and dictionary vars; {"$track": "NAME"} the granted track's
// resource var. Any thread.
#ifndef PLATFORM_EMBEDDER_VAR_JSON_H_
#define PLATFORM_EMBEDDER_VAR_JSON_H_

#include <cstddef>
#include <string>

#include <json/json.h>

#include "ppapi/cpp/var.h"
#include "track_grants.h"

namespace embedder {

pp::Var VarFromJson(const Json::Value& value, const TrackGrants& grants);

// One line of JSON text (no newline). Doubles are written in their shortest exact form and keep a
// fraction or exponent, so that they read back as doubles; NaN and infinities, and undefined vars,
// become null; a string's bytes that are not UTF-8 become U+FFFD.
std::string VarToJson(const pp::Var& var, const TrackGrants& grants);

// Parses one line as any JSON value, strictly (no comments, nothing after the value), nested at
// most 1000 levels deep. False with a one-line *error when it is not JSON or nested deeper.
bool ParseJsonLine(const std::string& line, Json::Value* value, std::string* error);

// Length of the valid UTF-8 sequence at `text`, or 0.
size_t Utf8Length(const unsigned char* text, size_t available);

// Writes `size` bytes as a JSON string, quotes included, in pieces through put(const char*,
// size_t); bytes that are not UTF-8 become U+FFFD. Allocates nothing and takes no lock of its own,
// so that the crash path can use it.
template <typename Put>
void WriteJsonString(const char* text, size_t size, Put&& put) {
  static const char kHex[] = "0123456789abcdef";
  put("\"", 1);
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  size_t i = 0;
  while (i < size) {
    const unsigned char c = bytes[i];
    const char* escape = nullptr;
    switch (c) {
      case '"':
        escape = "\\\"";
        break;
      case '\\':
        escape = "\\\\";
        break;
      case '\n':
        escape = "\\n";
        break;
      case '\r':
        escape = "\\r";
        break;
      case '\t':
        escape = "\\t";
        break;
      case '\b':
        escape = "\\b";
        break;
      case '\f':
        escape = "\\f";
        break;
      default:
        break;
    }
    if (escape) {
      put(escape, 2);
      ++i;
      continue;
    }
    if (c < 0x20) {
      const char control[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
      put(control, sizeof control);
      ++i;
      continue;
    }
    const size_t length = Utf8Length(bytes + i, size - i);
    if (length == 0) {
      put("\xEF\xBF\xBD", 3);
      ++i;
      continue;
    }
    put(text + i, length);
    i += length;
  }
  put("\"", 1);
}

}  // namespace embedder

#endif  // PLATFORM_EMBEDDER_VAR_JSON_H_
