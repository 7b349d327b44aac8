// The edit configuration text as the editing worker gets it in "start". Beyond not crashing, a
// configuration that parses must name both files and one of the two output formats.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "edit_config.h"
#include "edit_config_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  velmora::EditConfig cfg;
  if (!velmora::ParseEditConfig(text, &cfg)) return 0;
  if (cfg.in_filename.empty() || cfg.out_filename.empty()) abort();
  if (cfg.out_format != velmora::OutFormat::kVideo && cfg.out_format != velmora::OutFormat::kGif) {
    abort();
  }
  return 0;
}
