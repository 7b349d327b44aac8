// The staged file of an output writer: the name it takes beside the output, what moving it into
// place and dropping it do to a file already at the output path, and the refusals.
#include "staged_output_file.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/media_fixture.h"

namespace {

using velmora::StagedOutputFile;
using velmora_test::FileNames;
using velmora_test::ReadFileBytes;
using velmora_test::TempStorage;

TEST(StagedOutputFileTest, TakesAnUnusedNameBesideTheOutput) {
  const std::string kLongest(255, 'a');
  struct Case {
    const char* name;
    std::string output;
    std::set<std::string> taken;  // names already in the directory
    std::string staged;
  };
  const Case cases[] = {
      {"free name", "out.webm", {}, "out.webm.part"},
      {"name taken", "out.webm", {"out.webm.part"}, "out.webm.part1"},
      {"two names taken", "out.gif", {"out.gif.part", "out.gif.part1"}, "out.gif.part2"},
      {"as long as a name may be", kLongest, {}, kLongest.substr(0, 250) + ".part"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempStorage storage;
    const std::string dir = storage.Host("/html5_persistent/x")
                                .substr(0, storage.Host("/html5_persistent/x").rfind('/'));
    for (const std::string& name : c.taken) std::ofstream(dir + "/" + name) << "the page's";
    StagedOutputFile file("/html5_persistent/" + c.output);
    ASSERT_EQ(file.Stage(), 0);
    EXPECT_EQ(file.staged_path(), "/html5_persistent/" + c.staged);
    EXPECT_TRUE(std::filesystem::exists(dir + "/" + c.staged));
    for (const std::string& name : c.taken)
      EXPECT_EQ(ReadFileBytes(dir + "/" + name), "the page's");
  }
}

// Whatever is at the output path stays as it was until the file moves into place; a file that
// never does leaves nothing behind.
TEST(StagedOutputFileTest, OnlyMovingIntoPlaceReplacesTheOutput) {
  enum class End { kMoveIntoPlace, kDiscard, kDestroy };
  struct Case {
    const char* name;
    bool earlier_file;
    End end;
    const char* expected;  // the output's bytes afterwards; null: no file
  };
  const Case cases[] = {
      {"moved, no earlier file", false, End::kMoveIntoPlace, "new"},
      {"moved over an earlier file", true, End::kMoveIntoPlace, "new"},
      {"discarded", false, End::kDiscard, nullptr},
      {"discarded, earlier file", true, End::kDiscard, "earlier"},
      {"destroyed, earlier file", true, End::kDestroy, "earlier"},
      {"destroyed", false, End::kDestroy, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempStorage storage;
    const std::string host = storage.Host("/html5_persistent/out.webm");
    const std::string dir = host.substr(0, host.rfind('/'));
    if (c.earlier_file) std::ofstream(host) << "earlier";
    {
      StagedOutputFile file("/html5_persistent/out.webm");
      ASSERT_EQ(file.Stage(), 0);
      std::ofstream(storage.Host(file.staged_path())) << "new";
      if (c.earlier_file) {
        EXPECT_EQ(ReadFileBytes(host), "earlier");
      }
      if (c.end == End::kMoveIntoPlace) {
        EXPECT_EQ(file.MoveIntoPlace(), 0);
      }
      if (c.end == End::kDiscard) file.Discard();
      EXPECT_EQ(file.staged(), c.end == End::kDestroy);
    }
    if (c.expected) {
      EXPECT_EQ(ReadFileBytes(host), c.expected);
      EXPECT_EQ(FileNames(dir), std::set<std::string>{"out.webm"});
    } else {
      EXPECT_TRUE(FileNames(dir).empty());
    }
  }
}

TEST(StagedOutputFileTest, RefusesWhatCannotBecomeTheOutput) {
  TempStorage storage;
  std::filesystem::create_directory(storage.Host("/html5_persistent/dir"));
  EXPECT_EQ(StagedOutputFile::CheckStageable("/html5_persistent/dir"), -EISDIR);
  EXPECT_EQ(StagedOutputFile::CheckStageable("/html5_persistent/none/out.gif"), -ENOENT);
  EXPECT_EQ(StagedOutputFile::CheckStageable("/html5_persistent/out.gif"), 0);
  // The check leaves nothing behind.
  EXPECT_EQ(FileNames(storage.Host("/html5_persistent/dir")
                          .substr(0, storage.Host("/html5_persistent/dir").rfind('/'))),
            std::set<std::string>{"dir"});
  StagedOutputFile unstaged("/html5_persistent/out.gif");
  EXPECT_EQ(unstaged.MoveIntoPlace(), -ENOENT);
}

}  // namespace
