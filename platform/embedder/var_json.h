// The page's JSON values and the instance's vars, both ways. Integers within 32 bits become int
// vars; other numbers (a fraction, an exponent, or an integer beyond 32 bits) double vars; null,
// arrays and objects null, array and dictionary vars; {"$track": "NAME"} the granted track's
// resource var. Any thread.
#ifndef PLATFORM_EMBEDDER_VAR_JSON_H_
#define PLATFORM_EMBEDDER_VAR_JSON_H_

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

}  // namespace embedder

#endif  // PLATFORM_EMBEDDER_VAR_JSON_H_
