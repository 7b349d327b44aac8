#include "var_json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <map>
#include <memory>

#include "ppapi/cpp/var_array.h"
#include "ppapi/cpp/var_dictionary.h"

namespace embedder {
namespace {

constexpr char kTrackKey[] = "$track";
// Levels of nesting a line may use, a value inside the innermost array or object counted as one.
constexpr int kMaxDepth = 1000;

pp::Var NumberFromJson(const Json::Value& value) {
  // The reader's isInt also holds for a real with an integral value: "44.0" stays a double.
  if (value.type() != Json::realValue && value.isInt())
    return pp::Var(static_cast<int32_t>(value.asInt()));
  return pp::Var(value.asDouble());
}

void AppendDouble(double value, std::string* out) {
  if (!std::isfinite(value)) {
    out->append("null");
    return;
  }
  char text[40];
  // Whole numbers a page reads as times or sizes ("progressMs") keep their digits: 3000.0, not
  // 3e+03. Beyond 2^53 a double has no exact digits left to keep.
  constexpr double kExactIntegers = 9007199254740992.0;
  if (std::fabs(value) < kExactIntegers && value == std::trunc(value)) {
    std::snprintf(text, sizeof text, "%.1f", value);
    out->append(text);
    return;
  }
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(text, sizeof text, "%.*g", precision, value);
    if (std::strtod(text, nullptr) == value) break;
  }
  std::string number = text;
  if (number.find_first_of(".eE") == std::string::npos) number += ".0";
  out->append(number);
}

void AppendString(const std::string& text, std::string* out) {
  WriteJsonString(text.data(), text.size(),
                  [out](const char* piece, size_t size) { out->append(piece, size); });
}

void AppendVar(const pp::Var& var, const TrackGrants& grants, std::string* out) {
  switch (var.type()) {
    case pp::Var::Type::kUndefined:
    case pp::Var::Type::kNull:
      out->append("null");
      return;
    case pp::Var::Type::kBool:
      out->append(var.AsBool() ? "true" : "false");
      return;
    case pp::Var::Type::kInt:
      out->append(std::to_string(var.AsInt()));
      return;
    case pp::Var::Type::kDouble:
      AppendDouble(var.AsDouble(), out);
      return;
    case pp::Var::Type::kString:
      AppendString(var.AsString(), out);
      return;
    case pp::Var::Type::kArray: {
      const pp::VarArray array(var);
      out->push_back('[');
      for (uint32_t i = 0; i < array.GetLength(); ++i) {
        if (i) out->push_back(',');
        AppendVar(array.Get(i), grants, out);
      }
      out->push_back(']');
      return;
    }
    case pp::Var::Type::kDictionary: {
      const pp::VarDictionary dictionary(var);
      const pp::VarArray keys = dictionary.GetKeys();
      out->push_back('{');
      for (uint32_t i = 0; i < keys.GetLength(); ++i) {
        if (i) out->push_back(',');
        AppendString(keys.Get(i).AsString(), out);
        out->push_back(':');
        AppendVar(dictionary.Get(keys.Get(i)), grants, out);
      }
      out->push_back('}');
      return;
    }
    case pp::Var::Type::kResource:
      out->append(grants.ToJson(var.AsResource()));
      return;
  }
}

}  // namespace

size_t Utf8Length(const unsigned char* text, size_t available) {
  const unsigned char lead = text[0];
  size_t length;
  uint32_t code;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
  } else {
    return 0;
  }
  if (available < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((text[i] & 0xC0) != 0x80) return 0;
    code = (code << 6) | (text[i] & 0x3F);
  }
  if ((length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
      (length == 4 && (code < 0x10000 || code > 0x10FFFF))) {
    return 0;
  }
  return length;
}

namespace {

// `tracks` holds the track resources of one message by name: a message that names one track twice
// carries one resource twice, as a browser's message carries one object.
pp::Var VarFromJsonIn(const Json::Value& value, const TrackGrants& grants,
                      std::map<std::string, pp::Var>* tracks) {
  switch (value.type()) {
    case Json::nullValue:
      return pp::Var(pp::Var::Null());
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
      return NumberFromJson(value);
    case Json::stringValue:
      return pp::Var(value.asString());
    case Json::booleanValue:
      return pp::Var(value.asBool());
    case Json::arrayValue: {
      pp::VarArray array;
      for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
        array.Set(i, VarFromJsonIn(value[i], grants, tracks));
      }
      return array;
    }
    case Json::objectValue: {
      if (value.size() == 1 && value.isMember(kTrackKey) && value[kTrackKey].isString()) {
        // A name that was not granted stays a plain dictionary (the grants say so on the console).
        const std::string name = value[kTrackKey].asString();
        const auto seen = tracks->find(name);
        if (seen != tracks->end()) return seen->second;
        const pp::Var track = grants.Resolve(name);
        if (!track.is_undefined()) {
          (*tracks)[name] = track;
          return track;
        }
      }
      pp::VarDictionary dictionary;
      for (const std::string& name : value.getMemberNames()) {
        dictionary.Set(name, VarFromJsonIn(value[name], grants, tracks));
      }
      return dictionary;
    }
  }
  return pp::Var();
}

}  // namespace

pp::Var VarFromJson(const Json::Value& value, const TrackGrants& grants) {
  std::map<std::string, pp::Var> tracks;
  return VarFromJsonIn(value, grants, &tracks);
}

std::string VarToJson(const pp::Var& var, const TrackGrants& grants) {
  std::string out;
  AppendVar(var, grants, &out);
  return out;
}

bool ParseJsonLine(const std::string& line, Json::Value* value, std::string* error) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  // A line may hold any JSON value, not only an object or array; a repeated key keeps its last
  // value, as in JavaScript.
  builder.settings_["strictRoot"] = false;
  builder.settings_["rejectDupKeys"] = false;
  // The bound keeps the reader, and VarFromJson and the value's destructor, which recurse over
  // what it read, well within a thread's stack. Past it the reader throws instead of failing.
  builder.settings_["stackLimit"] = kMaxDepth;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  try {
    if (reader->parse(line.data(), line.data() + line.size(), value, &errors)) return true;
  } catch (const std::exception&) {
    *value = Json::Value();
    *error = "nested deeper than " + std::to_string(kMaxDepth) + " levels";
    return false;
  }
  // The reader's report ("* Line 1, Column 5\n  Syntax error: ...\n", one per error, some
  // followed by "See Line 1, Column 9 for detail.\n") becomes one line naming the first problem
  // and where it is.
  const size_t next = errors.find("* ", 2);
  std::string first = errors.substr(0, next);
  const size_t line_end = first.find('\n');
  std::string where = first.substr(0, line_end);
  std::string what = line_end == std::string::npos ? std::string() : first.substr(line_end + 1);
  if (where.rfind("* Line 1, ", 0) == 0) where = where.substr(sizeof("* Line 1, ") - 1);
  std::string joined;
  for (const char c : what) {
    const bool space = c == ' ' || c == '\t' || c == '\r' || c == '\n';
    if (!space) {
      joined.push_back(c);
    } else if (!joined.empty() && joined.back() != ' ') {
      joined.push_back(' ');
    }
  }
  if (!joined.empty() && joined.back() == ' ') joined.pop_back();
  *error = joined.empty() ? "not a JSON value" : where + ": " + joined;
  return false;
}

}  // namespace embedder
