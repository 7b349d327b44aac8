// The edit configuration as the page sends it: which texts are accepted, what the record then
// holds, and the one line that each refused text leaves on standard error.
#include "edit_config_parser.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/media_fixture.h"

namespace {

using velmora::EditConfig;
using velmora::ParseEditConfig;

// The record as one comparable text.
std::string Describe(const EditConfig& cfg) {
  // Builds one line from the record: both paths, then each optional group only when it is set,
  // then the format as a number. For example, the "trim end only" case reads
  // "in=/html5_persistent/in.webm out=/html5_persistent/out.webm trim={0,5} format=0".
  std::ostringstream text;
  text << "in=" << cfg.in_filename << " out=" << cfg.out_filename;
  // A group the parse left unset prints nothing. So "trim": {} and "trim": null both read as plain
  // + " format=0", while {"begin": 3} sets the group and reads trim={0,0}.
  if (cfg.trim) text << " trim={" << cfg.trim->start << "," << cfg.trim->end << "}";
  if (cfg.crop) {
    // The order is top, left, width, height, whatever order the JSON used. {"top": 10.9, "left":
    // -3.7, "width": 1.5e2} reads crop={10,-3,150,0}.
    text << " crop={" << cfg.crop->top << "," << cfg.crop->left << "," << cfg.crop->width << ","
         << cfg.crop->height << "}";
  }
  // Width comes first here, so {"height": 270, "width": 480} reads scale={480,270}.
  if (cfg.scale) text << " scale={" << cfg.scale->width << "," << cfg.scale->height << "}";
  // Printed as the enum's integer. In the cases below, kVideo reads 0 (the "webm" case) and kGif
  // reads 1 (the "gif" case).
  text << " format=" << static_cast<int>(cfg.out_format);
  return text.str();
}

// The two required members without braces, so that With can add more members after them inside one
// object.
const char kPaths[] =
    R"("inFilename": "/html5_persistent/in.webm", "outFilename": "/html5_persistent/out.webm")";
// What Describe writes for kPaths alone, up to the format part; the cases add to it.
const char kPlain[] = "in=/html5_persistent/in.webm out=/html5_persistent/out.webm";

// A configuration with both paths and `extra` members.
std::string With(const std::string& extra) {
  // An empty `extra` adds no comma, so With("") is a valid two-member object. The "trailing comma"
  // case passes an `extra` that itself ends in a comma, which makes the text malformed on purpose.
  return std::string("{") + kPaths + (extra.empty() ? "" : ", " + extra) + "}";
}

// The prefix used for errors met while reading values from text that did parse as JSON.
// Missing-path lines and malformed-JSON lines do not use it.
std::string Converted(const std::string& error) {
  return "Failed to parse edit config: " + error + "\n";
}

// One input text and everything the parse is expected to show for it.
struct Case {
  std::string name;
  std::string text;
  // The value ParseEditConfig must return.
  bool accepted;
  // The whole of standard error, compared exactly; it is empty for every accepted case.
  std::string stderr_text;
  // The record after the call; empty: not looked at.
  std::string record;
};

// Built at run time rather than as a constant table, because the deeply nested texts are 10000
// characters long and are appended at the end.
std::vector<Case> Cases() {
  const std::string plain = kPlain;
  // Grouped by member. Within a group, accepted forms come first and refused forms after, each
  // refused form with the single line it must write.
  std::vector<Case> cases = {
      {"paths only", With(""), true, "", plain + " format=0"},

      // outFormat: exact "gif" only; anything but text is refused.
      {"gif", With(R"("outFormat": "gif")"), true, "", plain + " format=1"},
      {"GIF", With(R"("outFormat": "GIF")"), true, "", plain + " format=0"},
      {"gif with blank", With(R"("outFormat": "gif ")"), true, "", plain + " format=0"},
      {"webm", With(R"("outFormat": "webm")"), true, "", plain + " format=0"},
      {"empty format", With(R"("outFormat": "")"), true, "", plain + " format=0"},
      {"null format", With(R"("outFormat": null)"), true, "", plain + " format=0"},
      {"format true", With(R"("outFormat": true)"), true, "", plain + " format=0"},
      {"format number", With(R"("outFormat": 1)"), false,
       Converted("Type is not convertible to string"), ""},
      {"format object", With(R"("outFormat": {"x": 1})"), false,
       Converted("Type is not convertible to string"), ""},

      // trim: absent forms, missing bounds, any order, conversions.
      {"trim empty object", With(R"("trim": {})"), true, "", plain + " format=0"},
      {"trim empty array", With(R"("trim": [])"), true, "", plain + " format=0"},
      {"trim null", With(R"("trim": null)"), true, "", plain + " format=0"},
      {"trim end only", With(R"("trim": {"end": 5})"), true, "", plain + " trim={0,5} format=0"},
      {"trim reversed", With(R"("trim": {"start": 2.5, "end": 1})"), true, "",
       plain + " trim={2.5,1} format=0"},
      {"trim negative", With(R"("trim": {"start": -1e0, "end": 0.0004})"), true, "",
       plain + " trim={-1,0.0004} format=0"},
      {"trim other member", With(R"("trim": {"begin": 3})"), true, "",
       plain + " trim={0,0} format=0"},
      {"trim start true", With(R"("trim": {"start": true, "end": false})"), true, "",
       plain + " trim={1,0} format=0"},
      {"trim start text", With(R"("trim": {"start": "1"})"), false,
       Converted("Type is not convertible to double"), ""},
      {"trim end array", With(R"("trim": {"end": [5]})"), false,
       Converted("Type is not convertible to double"), ""},

      // crop: missing members read 0, fractions are cut toward zero, the 32-bit range holds.
      {"crop width only", With(R"("crop": {"width": 640})"), true, "",
       plain + " crop={0,0,640,0} format=0"},
      {"crop fractions", With(R"("crop": {"top": 10.9, "left": -3.7, "width": 1.5e2})"), true, "",
       plain + " crop={10,-3,150,0} format=0"},
      {"crop int limits",
       With(R"("crop": {"top": -2147483648, "left": 2147483647, "width": true})"), true, "",
       plain + " crop={-2147483648,2147483647,1,0} format=0"},
      {"crop real at the limits", With(R"("crop": {"top": -2147483648.0, "left": 2147483647.0})"),
       true, "", plain + " crop={-2147483648,2147483647,0,0} format=0"},
      {"crop width text", With(R"("crop": {"width": "640"})"), false,
       Converted("Type is not convertible to int"), ""},
      {"crop width object", With(R"("crop": {"width": {}})"), false,
       Converted("Type is not convertible to int"), ""},
      {"crop width 1e12", With(R"("crop": {"width": 1e12})"), false,
       Converted("Real out of signed integer range"), ""},
      {"crop real just above", With(R"("crop": {"width": 2147483647.5})"), false,
       Converted("Real out of signed integer range"), ""},
      {"crop real just below", With(R"("crop": {"width": -2147483648.5})"), false,
       Converted("Real out of signed integer range"), ""},
      {"crop int above", With(R"("crop": {"height": 2147483648})"), false,
       Converted("integer out of signed integer range"), ""},
      {"crop int below", With(R"("crop": {"height": -2147483649})"), false,
       Converted("integer out of signed integer range"), ""},
      {"crop beyond 64 bits", With(R"("crop": {"height": 18446744073709551616})"), false,
       Converted("Real out of signed integer range"), ""},
      {"crop above int64", With(R"("crop": {"height": 9223372036854775808})"), false,
       Converted("integer out of signed integer range"), ""},

      // scale.
      {"scale other member", With(R"("scale": {"depth": 3})"), true, "",
       plain + " scale={0,0} format=0"},
      {"scale", With(R"("scale": {"height": 270, "width": 480})"), true, "",
       plain + " scale={480,270} format=0"},
      {"scale text", With(R"("scale": {"height": "270"})"), false,
       Converted("Type is not convertible to int"), ""},

      // The required paths.
      {"empty inFilename", R"({"inFilename": "", "outFilename": "/html5_persistent/o.webm"})",
       false, "Missing required string 'inFilename'\n", ""},
      {"null inFilename", R"({"inFilename": null, "outFilename": "/html5_persistent/o.webm"})",
       false, "Missing required string 'inFilename'\n", ""},
      {"inFilename true", R"({"inFilename": true, "outFilename": "/html5_persistent/o.webm"})",
       true, "", "in=true out=/html5_persistent/o.webm format=0"},
      {"inFilename number", R"({"inFilename": 5, "outFilename": "/html5_persistent/o.webm"})",
       false, Converted("Type is not convertible to string"), ""},
      {"outFilename missing", R"({"inFilename": "/html5_persistent/in.webm"})", false,
       "Missing required string 'outFilename'\n", ""},
      {"outFilename array", R"({"inFilename": "/a", "outFilename": ["/b"]})", false,
       Converted("Type is not convertible to string"), ""},
      {"neither path", "{}", false, "Missing required string 'inFilename'\n", ""},
      {"misspelt key",
       R"({"infilename": "/html5_persistent/in.webm", "outFilename": "/html5_persistent/o.webm"})",
       false, "Missing required string 'inFilename'\n", ""},
      {"null text", "null", false, "Missing required string 'inFilename'\n", ""},
      {"null text with comment", "/* nothing */ null", false,
       "Missing required string 'inFilename'\n", ""},

      // Texts that are not JSON.
      {"empty text", "", false, "Failed to parse edit config json ''\n", ""},
      {"opening brace", "{", false, "Failed to parse edit config json '{'\n", ""},
      {"blank text", " \n", false, "Failed to parse edit config json ' \n'\n", ""},
      {"single quotes", "{'inFilename': 'a'}", false,
       "Failed to parse edit config json '{'inFilename': 'a'}'\n", ""},
      {"trailing comma", With(R"("trim": {"end": 5},)"), false,
       "Failed to parse edit config json '" + With(R"("trim": {"end": 5},)") + "'\n", ""},

      // Comments of both forms, before and after members and values.
      {"comments",
       "// the edit\n{ /* input */ \"inFilename\": \"/html5_persistent/in.webm\" /* after */,\n"
       "  \"outFilename\": \"/html5_persistent/out.webm\", // line comment\n"
       "  \"crop\": {\"width\": 8 /* px */} // trailing\n} /* done */\n",
       true, "", plain + " crop={0,0,8,0} format=0"},

      // Only the first problem is reported, and a group with a bad member stays absent.
      {"bad trim hides crop",
       With(R"("trim": {"start": "x"}, "crop": {"width": "y"}, "scale": {"width": 4})"), false,
       Converted("Type is not convertible to double"), plain + " format=0"},
      {"bad end after good start", With(R"("trim": {"start": 1, "end": "x"})"), false,
       Converted("Type is not convertible to double"), plain + " format=0"},
      {"bad crop height after good members",
       With(R"("trim": {"end": 2}, "crop": {"top": 1, "left": 2, "width": 3, "height": "4"})"),
       false, Converted("Type is not convertible to int"), plain + " trim={0,2} format=0"},
      {"missing path before bad trim", R"({"outFilename": "/o.webm", "trim": {"start": "x"}})",
       false, "Missing required string 'inFilename'\n", ""},

      // Values of a kind that cannot be read by member name are refused with a line of their own.
      {"top-level array", "[]", false, Converted("Top-level value is not an object"), ""},
      {"top-level array of object", "[" + With("") + "]", false,
       Converted("Top-level value is not an object"), ""},
      {"top-level string", "\"/html5_persistent/in.webm\"", false,
       Converted("Top-level value is not an object"), ""},
      {"top-level number", "5", false, Converted("Top-level value is not an object"), ""},
      {"top-level false", "false", false, Converted("Top-level value is not an object"), ""},
      {"trim number", With(R"("trim": 5)"), false, Converted("Value of 'trim' is not an object"),
       plain + " format=0"},
      {"trim array", With(R"("trim": [1, 2])"), false,
       Converted("Value of 'trim' is not an object"), plain + " format=0"},
      {"crop text", With(R"("crop": "0:0:8:8")"), false,
       Converted("Value of 'crop' is not an object"), plain + " format=0"},
      {"scale true", With(R"("scale": true)"), false,
       Converted("Value of 'scale' is not an object"), plain + " format=0"},
  };

  // A text nested past the reader's depth limit makes it throw: that is a malformed text too.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  // 5000 opening brackets followed by 5000 closing ones. The message quotes the whole text back,
  // so the expected line repeats `deep` in full.
  cases.push_back(
      {"nested too deeply", deep, false, "Failed to parse edit config json '" + deep + "'\n", ""});
  // The same depth placed inside the "trim" value. This still reads as malformed JSON, and not as
  // "Value of 'trim' is not an object", because reading the text fails before any member is looked
  // at.
  const std::string deep_member =
      With("\"trim\": " + std::string(5000, '[') + std::string(5000, ']'));
  cases.push_back({"member nested too deeply", deep_member, false,
                   "Failed to parse edit config json '" + deep_member + "'\n", ""});
  // The list is returned by value, and the test walks it once.
  return cases;
}

// Each case gets a fresh record and its own capture of descriptor 2. The return value and the
// exact text written are both checked.
TEST(EditConfigParserTest, ReadsTextsAsTheConfigurationFormatSays) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    EditConfig cfg;
    // The capture starts before the call and Finish ends it after the call, so only what this one
    // parse writes is compared.
    velmora_test::FdCapture err(2);
    const bool accepted = ParseEditConfig(c.text, &cfg);
    const std::string written = err.Finish();
    EXPECT_EQ(accepted, c.accepted);
    EXPECT_EQ(written, c.stderr_text);
    // An empty record means it is not checked. For refused texts that have a record, it shows
    // which groups were filled before the first bad member: "bad crop height after good members"
    // keeps trim={0,2} and leaves crop absent.
    if (!c.record.empty()) {
      EXPECT_EQ(Describe(cfg), c.record);
    }
  }
}

// The format must be written on every parse, not only when "outFormat" names gif.
TEST(EditConfigParserTest, EveryParseSetsTheOutputFormat) {
  // The record the instance hands in is new, but a parse never relies on that.
  EditConfig cfg;
  // Starting from kGif means a parse that left the field untouched would fail the check below.
  cfg.out_format = velmora::OutFormat::kGif;
  ASSERT_TRUE(ParseEditConfig(With(R"("outFormat": "webm")"), &cfg));
  EXPECT_EQ(cfg.out_format, velmora::OutFormat::kVideo);
}

TEST(EditConfigParserTest, WholeTextIsShownEvenWithAZeroByte) {
  // The two-argument constructor takes exactly 7 characters, {"a": 1. A zero byte and } follow,
  // giving 9 bytes in all. The expected message holds all 9, including the zero, so the text after
  // the zero must also appear in the line.
  const std::string text = std::string("{\"a\": 1", 7) + std::string(1, '\0') + "}";
  EditConfig cfg;
  velmora_test::FdCapture err(2);
  EXPECT_FALSE(ParseEditConfig(text, &cfg));
  EXPECT_EQ(err.Finish(), "Failed to parse edit config json '" + text + "'\n");
}

// EXPECT_DEATH runs the statement in a child process and requires its standard error to match
// "cfg_ != nullptr". Building the parser with a null record and calling Parse must end that
// process with this text.
TEST(EditConfigParserDeathTest, NullRecordIsAFatalAssertion) {
  EXPECT_DEATH(velmora::EditConfigParser(nullptr).Parse("{}"), "cfg_ != nullptr");
}

}  // namespace
