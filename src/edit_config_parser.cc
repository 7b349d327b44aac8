#include "edit_config_parser.h"

#include <cassert>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <stdexcept>

namespace velmora {
namespace {

// jsoncpp's own conversions accept more (numbers turn into text) and fail with other texts and
// ranges, so every value's kind is checked here and the configuration's own texts are thrown.
// The exceptions never leave EditConfigParser::Parse.

std::string AsText(const Json::Value& value) {
  switch (value.type()) {
    case Json::nullValue:
      return std::string();
    case Json::stringValue:
      return value.asString();
    case Json::booleanValue:
      return value.asBool() ? "true" : "false";
    default:
      throw std::runtime_error("Type is not convertible to string");
  }
}

int AsInt(const Json::Value& value) {
  constexpr int64_t kMinInt = std::numeric_limits<int32_t>::min();
  constexpr int64_t kMaxInt = std::numeric_limits<int32_t>::max();
  switch (value.type()) {
    case Json::nullValue:
      return 0;
    case Json::intValue: {
      const int64_t number = value.asInt64();
      if (number < kMinInt || number > kMaxInt) {
        throw std::runtime_error("integer out of signed integer range");
      }
      return static_cast<int>(number);
    }
    case Json::uintValue: {
      const uint64_t number = value.asUInt64();
      if (number > static_cast<uint64_t>(kMaxInt)) {
        throw std::runtime_error("integer out of signed integer range");
      }
      return static_cast<int>(number);
    }
    case Json::realValue: {
      const double number = value.asDouble();
      // Written so that a NaN fails as well.
      if (!(number >= static_cast<double>(kMinInt) && number <= static_cast<double>(kMaxInt))) {
        throw std::runtime_error("Real out of signed integer range");
      }
      return static_cast<int>(number);
    }
    case Json::booleanValue:
      return value.asBool() ? 1 : 0;
    default:
      throw std::runtime_error("Type is not convertible to int");
  }
}

double AsDouble(const Json::Value& value) {
  switch (value.type()) {
    case Json::nullValue:
      return 0.0;
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
      return value.asDouble();
    case Json::booleanValue:
      return value.asBool() ? 1.0 : 0.0;
    default:
      throw std::runtime_error("Type is not convertible to double");
  }
}

// The member of an object (or of null, which has none); null when it is missing. Never adds the
// member, as the non-const operator[] would.
const Json::Value& Member(const Json::Value& object, const std::string& key) {
  assert(object.isObject() || object.isNull());
  const Json::Value* found = object.find(key.data(), key.data() + key.size());
  return found ? *found : Json::Value::nullSingleton();
}

// The optional groups ("trim", "crop", "scale"): the member when it holds an object with values,
// null when it counts as absent. A member of any other kind cannot be read by name.
const Json::Value& OptionalGroup(const Json::Value& root, const std::string& key) {
  const Json::Value& member = Member(root, key);
  if (member.isNull() || ((member.isObject() || member.isArray()) && member.empty())) {
    return Json::Value::nullSingleton();
  }
  if (!member.isObject()) throw std::runtime_error("Value of '" + key + "' is not an object");
  return member;
}

}  // namespace

bool ParseEditConfig(const std::string& text, EditConfig* cfg) {
  EditConfigParser parser(cfg);
  return parser.Parse(text);
}

EditConfigParser::EditConfigParser(EditConfig* cfg) : cfg_(cfg) {}

bool EditConfigParser::Parse(const std::string& text) {
  VELMORA_DCHECK_THREAD(thread_checker_);
  assert(cfg_ != nullptr);

  // Default features: comments allowed, any top-level value accepted. The reader throws instead
  // of failing for a text nested too deeply; that is a malformed text like any other.
  bool parsed = false;
  try {
    Json::Reader reader;
    parsed = reader.parse(text, root_, true);
  } catch (const std::exception&) {
    parsed = false;
  }
  if (!parsed) {
    // Written whole, so that a text holding a zero byte is shown as it came.
    const std::string line = "Failed to parse edit config json '" + text + "'\n";
    fwrite(line.data(), 1, line.size(), stderr);
    return false;
  }

  try {
    if (!root_.isObject() && !root_.isNull()) {
      throw std::runtime_error("Top-level value is not an object");
    }
    if (!ReadRequiredString("inFilename", &cfg_->in_filename)) return false;
    if (!ReadRequiredString("outFilename", &cfg_->out_filename)) return false;
    ReadTrim("trim", &cfg_->trim);
    ReadCrop("crop", &cfg_->crop);
    ReadScale("scale", &cfg_->scale);
    ReadOutFormat();
  } catch (const std::exception& e) {
    fprintf(stderr, "Failed to parse edit config: %s\n", e.what());
    return false;
  }
  return true;
}

bool EditConfigParser::ReadRequiredString(const std::string& key, std::string* field) {
  VELMORA_DCHECK_THREAD(thread_checker_);
  *field = AsText(Member(root_, key));
  if (field->empty()) {
    fprintf(stderr, "Missing required string '%s'\n", key.c_str());
    return false;
  }
  return true;
}

// Each group is stored only once all its members are read, so a conversion error leaves it absent.

bool EditConfigParser::ReadTrim(const std::string& key, boost::optional<TimeRange>* field) {
  VELMORA_DCHECK_THREAD(thread_checker_);
  const Json::Value& group = OptionalGroup(root_, key);
  if (group.isNull()) return true;
  TimeRange range;
  range.start = AsDouble(Member(group, "start"));
  range.end = AsDouble(Member(group, "end"));
  *field = range;
  return true;
}

bool EditConfigParser::ReadCrop(const std::string& key, boost::optional<Rect>* field) {
  VELMORA_DCHECK_THREAD(thread_checker_);
  const Json::Value& group = OptionalGroup(root_, key);
  if (group.isNull()) return true;
  Rect rect;
  rect.top = AsInt(Member(group, "top"));
  rect.left = AsInt(Member(group, "left"));
  rect.width = AsInt(Member(group, "width"));
  rect.height = AsInt(Member(group, "height"));
  *field = rect;
  return true;
}

bool EditConfigParser::ReadScale(const std::string& key, boost::optional<Size>* field) {
  VELMORA_DCHECK_THREAD(thread_checker_);
  const Json::Value& group = OptionalGroup(root_, key);
  if (group.isNull()) return true;
  Size size;
  size.width = AsInt(Member(group, "width"));
  size.height = AsInt(Member(group, "height"));
  *field = size;
  return true;
}

bool EditConfigParser::ReadOutFormat() {
  VELMORA_DCHECK_THREAD(thread_checker_);
  cfg_->out_format =
      AsText(Member(root_, "outFormat")) == "gif" ? OutFormat::kGif : OutFormat::kVideo;
  return true;
}

}  // namespace velmora
