// The tests' main: GoogleTest's, with the fixtures' failures made failures of the running test.
#include <string>

#include <gtest/gtest.h>

#include "support/media_fixture.h"

namespace {

void FailRunningTest(const std::string& text) { ADD_FAILURE() << text; }

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  velmora_test::SetFailureReporter(&FailRunningTest);
  return RUN_ALL_TESTS();
}
