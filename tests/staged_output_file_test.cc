// The staged file of an output writer: the name it takes in the output's folder, what moving it
// into place and dropping it do to a file already at the output path, and the refusals.
#include "staged_output_file.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/media_fixture.h"

namespace {

using velmora::StagedOutputFile;
using velmora_test::FileNames;
using velmora_test::ReadFileBytes;
using velmora_test::TempStorage;

// Staged files take reserved names in the output's folder, never one of the page's files, and
// a staged file that no writer holds any more (its worker was killed) is removed by the next one.
TEST(StagedOutputFileTest, TakesAReservedNameInTheOutputsFolder) {
  const std::string kLongest(255, 'a');
  struct Case {
    const char* name;
    std::string output;
    std::set<std::string> pages;  // the page's files in the folder
    int held;                     // staged files of writers still at work
    bool abandoned;               // a staged file of a killed writer lies there as well
    std::string staged;
  };
  const Case cases[] = {
      {"free folder", "out.webm", {}, 0, false, ".velmora-staging.0"},
      {"page files named like staged files of old",
       "out.webm",
       {"out.webm.part", "out.webm.part1"},
       0,
       false,
       ".velmora-staging.0"},
      {"another writer at work", "out.gif", {}, 1, false, ".velmora-staging.1"},
      {"two writers at work", "out.gif", {}, 2, false, ".velmora-staging.2"},
      {"a killed writer's file", "out.webm", {}, 0, true, ".velmora-staging.0"},
      {"a killed writer's file behind one at work", "out.webm", {}, 1, true, ".velmora-staging.1"},
      {"as long as a name may be", kLongest, {}, 0, false, ".velmora-staging.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempStorage storage;
    const std::string host = storage.Host("/html5_persistent/x");
    const std::string dir = host.substr(0, host.rfind('/'));
    for (const std::string& name : c.pages) std::ofstream(dir + "/" + name) << "the page's";
    std::vector<std::unique_ptr<StagedOutputFile>> others;
    for (int i = 0; i < c.held; ++i) {
      others.push_back(std::make_unique<StagedOutputFile>("/html5_persistent/other.webm"));
      ASSERT_EQ(others.back()->Stage(), 0);
    }
    // What a killed writer leaves: a staged file that nobody holds.
    const std::string abandoned = dir + "/.velmora-staging." + std::to_string(c.held);
    if (c.abandoned) std::ofstream(abandoned) << "half a file";

    StagedOutputFile file("/html5_persistent/" + c.output);
    ASSERT_EQ(file.Stage(), 0);
    EXPECT_EQ(file.staged_path(), "/html5_persistent/" + c.staged);
    EXPECT_TRUE(ReadFileBytes(dir + "/" + c.staged).empty());
    for (const std::string& name : c.pages) {
      EXPECT_EQ(ReadFileBytes(dir + "/" + name), "the page's");
    }
    for (const auto& other : others)
      EXPECT_TRUE(std::filesystem::exists(storage.Host(other->staged_path())));
    std::set<std::string> expected = c.pages;
    expected.insert(c.staged);
    for (const auto& other : others) {
      const std::string& path = other->staged_path();
      expected.insert(path.substr(path.rfind('/') + 1));
    }
    EXPECT_EQ(FileNames(dir), expected);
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

// Whatever cannot become the output is refused when the file is staged, before any of it is
// written, and the check leaves nothing behind.
TEST(StagedOutputFileTest, RefusesWhatCannotBecomeTheOutput) {
  struct Case {
    const char* name;
    std::string output;
    int result;
  };
  const Case cases[] = {
      {"a folder", "/html5_persistent/dir", -EISDIR},
      {"in a folder that does not exist", "/html5_persistent/none/out.gif", -ENOENT},
      {"a name longer than the file system takes", "/html5_persistent/" + std::string(256, 'a'),
       -ENAMETOOLONG},
      {"a staged file", "/html5_persistent/.velmora-staging.0", -EACCES},
      {"through a staged file", "/html5_persistent/.velmora-staging.0/.", -EACCES},
      {"a name as long as it may be", "/html5_persistent/" + std::string(255, 'a'), 0},
      {"a free name", "/html5_persistent/out.gif", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempStorage storage;
    const std::string host = storage.Host("/html5_persistent/dir");
    std::filesystem::create_directory(host);
    StagedOutputFile staged_before("/html5_persistent/other.webm");
    ASSERT_EQ(staged_before.Stage(), 0);
    EXPECT_EQ(StagedOutputFile::CheckStageable(c.output), c.result);
    EXPECT_EQ(FileNames(host.substr(0, host.rfind('/'))),
              (std::set<std::string>{"dir", ".velmora-staging.0"}));
  }
  StagedOutputFile unstaged("/html5_persistent/out.gif");
  EXPECT_EQ(unstaged.MoveIntoPlace(), -ENOENT);
}

// No page path reaches a staged file, by its name or through it.
TEST(StagedOutputFileTest, KnowsThePathsThatNameAStagedFile) {
  struct Case {
    const char* path;
    bool names;
  };
  const Case cases[] = {
      {"/html5_persistent/.velmora-staging.0", true},
      {"/html5_persistent/.velmora-staging.12", true},
      {"/html5_persistent/.velmora-staging.", true},
      {"/html5_temporary/a/.velmora-staging.3", true},
      {"/html5_persistent/.velmora-staging.0/.", true},
      {"/html5_persistent/.velmora-staging.0/../o.webm", true},
      {"/html5_persistent/o.webm", false},
      {"/html5_persistent/o.webm.part", false},
      {"/html5_persistent/.velmora-staging", false},
      {"/html5_persistent/x.velmora-staging.0", false},
      {"/html5_persistent/.velmora", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StagedOutputFile::NamesStagedFile(c.path), c.names) << c.path;
  }
}

}  // namespace
