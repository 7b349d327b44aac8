// The branding adapter: a page's image read with ImageMagick, fitted into the box and written once
// as an 8-bit RGBA picture at the fitted size.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "branding_writer.h"
#include "support/graph_fake_writer.h"
#include "support/media_fixture.h"

namespace {

using velmora::BrandingWriter;
using velmora_test::FakeOutputWriter;
using velmora_test::FakeWriterLog;
using velmora_test::FdCapture;
using velmora_test::RunCommand;
using velmora_test::ShellQuote;
using velmora_test::TempStorage;

// Makes a PNG of one colour with ffmpeg; `color` is an ffmpeg colour, "@alpha" allowed.
void MakePng(const TempStorage& storage, const std::string& page_path, const std::string& color,
             int width, int height) {
  int status = 0;
  RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i color=c=" + color +
                 ":s=" + std::to_string(width) + "x" + std::to_string(height) +
                 ",format=rgba -frames:v 1 " + ShellQuote(storage.Host(page_path)),
             &status);
  ASSERT_EQ(status, 0);
}

struct BrandRig {
  FakeWriterLog log;
  FakeOutputWriter* writer;
  BrandingWriter branding;
  BrandRig()
      : writer(new FakeOutputWriter(&log)),
        branding(std::unique_ptr<velmora::VideoWriter>(writer)) {
    writer->pixel_format_ = AV_PIX_FMT_RGBA;
  }
};

TEST(BrandingWriterTest, TheLogoIsFittedIntoTheBox) {
  TempStorage storage;
  struct Case {
    int width, height;
    int fitted_width, fitted_height;
  };
  const Case cases[] = {{400, 100, 128, 32}, {50, 50, 72, 72}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    MakePng(storage, "/html5_persistent/logo.png", "red", c.width, c.height);
    BrandRig rig;
    ASSERT_EQ(rig.branding.Open("/html5_persistent/logo.png", 128, 72), 0);
    EXPECT_EQ(rig.log.width, c.fitted_width);
    EXPECT_EQ(rig.log.height, c.fitted_height);
    EXPECT_EQ(rig.log.sample_rate, 0);
    EXPECT_TRUE(rig.log.video.empty());

    ASSERT_EQ(rig.branding.Write(), 0);
    EXPECT_EQ(rig.log.closes, 1);
    ASSERT_EQ(rig.log.video.size(), 1u);
    const AVFrame* frame = rig.log.video[0].get();
    EXPECT_EQ(frame->pts, 0);
    EXPECT_EQ(frame->format, AV_PIX_FMT_RGBA);
    EXPECT_EQ(frame->width, c.fitted_width);
    const uint8_t* last =
        frame->data[0] + (c.fitted_height - 1) * frame->linesize[0] + (c.fitted_width - 1) * 4;
    EXPECT_EQ(last[0], 255);
    EXPECT_EQ(last[1], 0);
    EXPECT_EQ(last[2], 0);
    EXPECT_EQ(last[3], 255);
  }
}

TEST(BrandingWriterTest, AlphaIsExportedAsEightBits) {
  TempStorage storage;
  MakePng(storage, "/html5_persistent/glass.png", "0x00ff00@0.5", 20, 20);
  BrandRig rig;
  ASSERT_EQ(rig.branding.Open("/html5_persistent/glass.png", 20, 20), 0);
  ASSERT_EQ(rig.branding.Write(), 0);
  const uint8_t* pixel = rig.log.video[0]->data[0];
  EXPECT_EQ(pixel[1], 255);
  EXPECT_NEAR(pixel[3], 128, 2);
}

// The logo is the first picture of an animated image. Its later pictures are not decoded: twenty
// 4000x4000 pictures are more than ImageMagick's pixel cache holds, and reading them all refused
// the recording.
TEST(BrandingWriterTest, AnAnimatedLogoIsItsFirstPicture) {
  TempStorage storage;
  int status = 0;
  RunCommand(
      "ffmpeg -nostdin -v error -y -f lavfi -i color=c=red:s=4000x4000:r=10,hue=H=t*3 "
      "-frames:v 20 -gifflags 0 " +
          ShellQuote(storage.Host("/html5_persistent/logo.gif")),
      &status);
  ASSERT_EQ(status, 0);
  BrandRig rig;
  ASSERT_EQ(rig.branding.Open("/html5_persistent/logo.gif", 128, 72), 0);
  EXPECT_EQ(rig.log.width, 72);
  EXPECT_EQ(rig.log.height, 72);
  ASSERT_EQ(rig.branding.Write(), 0);
  const uint8_t* pixel = rig.log.video[0]->data[0];
  EXPECT_NEAR(pixel[0], 255, 8);
  EXPECT_NEAR(pixel[1], 0, 8);
  EXPECT_NEAR(pixel[2], 0, 8);
}

TEST(BrandingWriterTest, UnreadableImagesFailWithTheReadText) {
  TempStorage storage;
  struct Case {
    const char* path;
    const char* detail;  // part of the text after "failed to read image "
  };
  const Case cases[] = {
      {"/html5_persistent/missing.png", "missing.png"},
      {"/etc/hostname", "/etc/hostname: Permission denied"},
      {"|touch /tmp/velmora-branding-ran", "Permission denied"},
      {"png:/html5_persistent/missing.png", "Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    BrandRig rig;
    FdCapture err(2);
    EXPECT_EQ(rig.branding.Open(c.path, 128, 72), -1);
    const std::string text = err.Finish();
    EXPECT_EQ(text.rfind("failed to read image ", 0), 0u) << text;
    EXPECT_NE(text.find(c.detail), std::string::npos) << text;
    EXPECT_FALSE(rig.log.opened);
  }
  EXPECT_NE(access("/tmp/velmora-branding-ran", F_OK), 0);
}

// An SVG picture may name another image to draw; that image could lie anywhere on the machine.
// Only raster pictures are read, so nothing outside the storage reaches the recording.
TEST(BrandingWriterTest, VectorPicturesNamingOtherFilesAreRefused) {
  TempStorage storage;
  velmora_test::TempDir outside;
  const std::string secret = outside.path() + "/secret.png";
  int status = -1;
  velmora_test::RunCommand(
      "ffmpeg -nostdin -v error -f lavfi -i color=c=blue:s=16x16 -frames:v 1 " +
          velmora_test::ShellQuote(secret),
      &status);
  ASSERT_EQ(status, 0);
  for (const char* name : {"/html5_persistent/logo.svg", "/html5_persistent/logo.png"}) {
    SCOPED_TRACE(name);
    {
      std::ofstream svg(storage.Host(name));
      svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" "
             "xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"16\" height=\"16\">"
             "<image x=\"0\" y=\"0\" width=\"16\" height=\"16\" xlink:href=\""
          << secret << "\"/></svg>";
    }
    BrandRig rig;
    FdCapture err(2);
    EXPECT_EQ(rig.branding.Open(name, 128, 72), -1);
    const std::string text = err.Finish();
    EXPECT_EQ(text.rfind("failed to read image ", 0), 0u) << text;
    EXPECT_FALSE(rig.log.opened);
  }
}

// ImageMagick reads a name as more than a file: "[0]" picks a frame (and makes a name that does
// not exist read the one without it), "[1x1+0+0]" a crop, "svg:", "msl:" and "png:" a coder,
// "@" a list of further names. A page's name is only ever the file it names, read from the
// storage and decoded by what its bytes are: an SVG drawing a file from outside stays refused
// under every spelling, and a file whose name merely looks like such a form is that file.
TEST(BrandingWriterTest, NamesAreFilesWhateverImageMagickWouldMakeOfThem) {
  TempStorage storage;
  velmora_test::TempDir outside;
  const std::string secret = outside.path() + "/secret.png";
  int status = -1;
  RunCommand(
      "ffmpeg -nostdin -v error -f lavfi -i color=c=blue:s=16x16 -frames:v 1 " + ShellQuote(secret),
      &status);
  ASSERT_EQ(status, 0);
  const std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
      "width=\"16\" height=\"16\"><image x=\"0\" y=\"0\" width=\"16\" height=\"16\" "
      "xlink:href=\"" +
      secret + "\"/></svg>";
  const std::string msl = "<?xml version=\"1.0\"?><image><read filename=\"" + secret +
                          "\"/><write filename=\"" + storage.Host("/html5_persistent/copy.png") +
                          "\"/></image>";
  std::ofstream(storage.Host("/html5_persistent/logo.svg")) << svg;
  std::ofstream(storage.Host("/html5_persistent/svg:logo")) << svg;
  std::ofstream(storage.Host("/html5_persistent/msl:logo")) << msl;
  std::ofstream(storage.Host("/html5_persistent/@list")) << secret << "\n";
  MakePng(storage, "/html5_persistent/logo.png", "red", 16, 16);
  std::filesystem::copy_file(storage.Host("/html5_persistent/logo.png"),
                             storage.Host("/html5_persistent/png:red[0]"));

  const struct {
    const char* path;
    const char* detail;  // part of the refusal after "failed to read image "; null: read, red
  } cases[] = {
      {"/html5_persistent/logo.svg[0]", "No such file or directory"},
      {"/html5_persistent/logo.svg[1x1+0+0]", "No such file or directory"},
      {"/html5_persistent/logo.png[0]", "No such file or directory"},
      {"/html5_persistent/logo.png[1x1+0+0]", "No such file or directory"},
      {"/html5_persistent/missing.svg[0]", "No such file or directory"},
      {"svg:/html5_persistent/logo.svg", "Permission denied"},
      {"msl:/html5_persistent/msl:logo", "Permission denied"},
      {"@/html5_persistent/@list", "Permission denied"},
      {"png:/html5_persistent/logo.png", "Permission denied"},
      {"png:/html5_persistent/missing.png", "Permission denied"},
      {"/html5_persistent/svg:logo", "not a PNG, JPEG, GIF, WebP or BMP picture"},
      {"/html5_persistent/msl:logo", "not a PNG, JPEG, GIF, WebP or BMP picture"},
      {"/html5_persistent/@list", "not a PNG, JPEG, GIF, WebP or BMP picture"},
      {"/html5_persistent/png:red[0]", nullptr},
      {"/html5_persistent/png:missing[0]", "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    BrandRig rig;
    FdCapture err(2);
    const int result = rig.branding.Open(c.path, 16, 16);
    const std::string text = err.Finish();
    if (c.detail == nullptr) {
      ASSERT_EQ(result, 0) << text;
      ASSERT_EQ(rig.branding.Write(), 0);
      const uint8_t* pixel = rig.log.video[0]->data[0];
      EXPECT_EQ(pixel[0], 255);
      EXPECT_EQ(pixel[2], 0);
      continue;
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(text, std::string("failed to read image ") + c.path + ": " + c.detail + "\n") << text;
    EXPECT_FALSE(rig.log.opened);
  }
  EXPECT_NE(access(storage.Host("/html5_persistent/copy.png").c_str(), F_OK), 0);
}

// A small file may claim a huge picture: 6000 x 6000 pixels of one colour are a few KiB of PNG
// and would take hundreds of MiB of pixel cache. Its header is read first and the claim refused;
// the largest logo taken still fits ImageMagick's memory, so no temporary file is made for it.
TEST(BrandingWriterTest, AHugePictureClaimedByASmallFileIsRefusedBeforeItIsDecoded) {
  TempStorage storage;
  const struct {
    int side;
    bool read;
  } cases[] = {{6000, false}, {4097, false}, {4096, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.side);
    MakePng(storage, "/html5_persistent/big.png", "red", c.side, c.side);
    ASSERT_LT(std::filesystem::file_size(storage.Host("/html5_persistent/big.png")), 1u << 20);
    BrandRig rig;
    FdCapture err(2);
    const int result = rig.branding.Open("/html5_persistent/big.png", 128, 72);
    const std::string text = err.Finish();
    const std::string size = std::to_string(c.side) + "x" + std::to_string(c.side);
    if (c.read) {
      EXPECT_EQ(result, 0) << text;
      EXPECT_EQ(rig.log.width, 72);
    } else {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(text, "failed to read image /html5_persistent/big.png: " + size +
                          " is larger than 16777216 pixels\n");
    }
    EXPECT_TRUE(std::filesystem::is_empty(storage.Host("/html5_temporary")));
  }
}

}  // namespace
