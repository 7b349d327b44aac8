// Reads the page's edit configuration (one JSON text) into an EditConfig. The parser is made for
// one text inside ParseEditConfig and dropped with it; it runs on the editing instance's worker
// thread and touches only the record it was given.
//
// The configuration is a JSON object (null counts as one without members), comments allowed:
//   "inFilename", "outFilename"   strings, required and non-empty
//   "trim"   {"start", "end"}                   seconds
//   "crop"   {"top", "left", "width", "height"} pixels
//   "scale"  {"width", "height"}                pixels
//   "outFormat"                                 "gif" selects an animated GIF
// Members are read in this order and only the first problem is reported, on standard error.
#ifndef VELMORA_EDIT_CONFIG_PARSER_H_
#define VELMORA_EDIT_CONFIG_PARSER_H_

#include <string>

#include <json/json.h>
#include <boost/optional.hpp>

#include "edit_config.h"
#include "media_types.h"
#include "thread_checker.h"

namespace velmora {

// Fills `cfg` from the configuration text. False (after a line on standard error) when the text
// is not a complete configuration; the record may then hold part of it and is to be discarded.
bool ParseEditConfig(const std::string& text, EditConfig* cfg);

class EditConfigParser {
 public:
  // `cfg` is borrowed for the parser's life.
  explicit EditConfigParser(EditConfig* cfg);

  bool Parse(const std::string& text);

  // The readers look members up in the parsed document. Apart from a missing required string,
  // which they report themselves, their failures are exceptions that Parse turns into its line.
  bool ReadRequiredString(const std::string& key, std::string* field);
  bool ReadTrim(const std::string& key, boost::optional<TimeRange>* field);
  bool ReadCrop(const std::string& key, boost::optional<Rect>* field);
  bool ReadScale(const std::string& key, boost::optional<Size>* field);
  bool ReadOutFormat();

 private:
  EditConfig* cfg_;
  Json::Value root_;
  ThreadChecker thread_checker_;
};

}  // namespace velmora

#endif  // VELMORA_EDIT_CONFIG_PARSER_H_
