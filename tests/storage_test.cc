// The html5fs stand-in: page paths reach the storage directory unchanged through FFmpeg,
// ImageMagick and the C library, and nothing a page names leaves it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <Magick++.h>
#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avio.h>
}

#include <sys/mount.h>

#include "nacl_io/page_path.h"
#include "stand_in/storage.h"
#include "support/media_fixture.h"
#include "utils.h"

namespace {

using velmora_test::RunCommand;
using velmora_test::ShellQuote;
using velmora_test::TempStorage;

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

TEST(StorageTest, PagePathsLandUnderTheStorageDirectory) {
  TempStorage storage;
  FILE* file = fopen("/html5_persistent/note.txt", "w");
  ASSERT_NE(file, nullptr);
  fputs("hello", file);
  fclose(file);
  EXPECT_TRUE(Exists(storage.root() + "/persistent/note.txt"));
  EXPECT_TRUE(Exists("/html5_persistent/note.txt"));

  AVIOContext* io = nullptr;
  ASSERT_GE(avio_open(&io, "/html5_temporary/x.bin", AVIO_FLAG_WRITE), 0);
  avio_write(io, reinterpret_cast<const unsigned char*>("abc"), 3);
  avio_closep(&io);
  EXPECT_TRUE(Exists(storage.root() + "/temporary/x.bin"));

  EXPECT_EQ(rename("/html5_temporary/x.bin", "/html5_persistent/y.bin"), 0);
  EXPECT_TRUE(Exists(storage.root() + "/persistent/y.bin"));
  EXPECT_EQ(unlink("/html5_persistent/y.bin"), 0);
  EXPECT_FALSE(Exists(storage.root() + "/persistent/y.bin"));
}

TEST(StorageTest, ImageMagickReadsAndWritesPagePaths) {
  TempStorage storage;
  velmora::EnsureMagickInitialized();
  int status = 0;
  RunCommand("ffmpeg -nostdin -v error -f lavfi -i color=c=red:s=16x8 -frames:v 1 " +
                 ShellQuote(storage.root() + "/persistent/logo.png"),
             &status);
  ASSERT_EQ(status, 0);
  Magick::Image image;
  image.read("/html5_persistent/logo.png");
  EXPECT_EQ(image.columns(), 16u);
  image.write("/html5_temporary/y.gif");
  EXPECT_TRUE(Exists(storage.root() + "/temporary/y.gif"));
}

TEST(StorageTest, OnlyPathsInsideTheMountsAreAllowed) {
  TempStorage storage;
  ASSERT_EQ(symlink("/etc", (storage.root() + "/persistent/out").c_str()), 0);
  ASSERT_EQ(symlink("/etc/passwd", (storage.root() + "/persistent/pw").c_str()), 0);
  struct Case {
    const char* path;
    bool allowed;
  } cases[] = {
      {"/html5_persistent/rec.webm", true},
      {"/html5_temporary/a/b/../c.gif", true},
      {"/html5_persistent/./rec.webm", true},
      {"/html5_persistent/../html5_temporary/x", true},
      {"/html5_persistent/../../etc/passwd", false},
      {"/html5_persistent/..", false},
      {"/html5_persistent", false},
      {"/html5_persistentx/a", false},
      {"/etc/passwd", false},
      {"/tmp/x.webm", false},
      {"html5_persistent/rec.webm", false},
      {"rec.webm", false},
      {"", false},
      {"file:/html5_persistent/rec.webm", false},
      {"http://example.invalid/a.webm", false},
      {"tcp://127.0.0.1:9/", false},
      {"concat:/html5_persistent/a|/etc/passwd", false},
      {"subfile,,start,0,end,0,,:/etc/passwd", false},
      {"|ls", false},
      {"@/html5_persistent/list", false},
      {"png:/html5_persistent/logo.png", false},
      {"/html5_persistent/out/passwd", false},
      {"/html5_persistent/pw", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nacl_io_page_path_allowed(c.path), c.allowed) << c.path;
  }
  EXPECT_FALSE(nacl_io_page_path_allowed(nullptr));
}

TEST(StorageTest, MountFailsWhenItsDirectoryCannotBeMade) {
  velmora_test::TempDir dir;
  std::ofstream(dir.path() + "/file") << "x";
  stand_in::UnmountAll();
  stand_in::SetStorageRoot(dir.path() + "/file");
  EXPECT_NE(mount("", "/html5_persistent", "html5fs", 0, "type=PERSISTENT"), 0);
  EXPECT_NE(mount("", "/html5_persistent", "ext4", 0, ""), 0);
  EXPECT_FALSE(nacl_io_page_path_allowed("/html5_persistent/a"));
  stand_in::SetStorageRoot("./html5fs");
}

}  // namespace
