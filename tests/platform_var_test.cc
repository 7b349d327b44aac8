// The stand-in's vars: kinds and type tests, the conversions the workers rely on, and dictionaries
// and arrays shared by reference.
#include <cmath>
#include <limits>
#include <memory>

#include <gtest/gtest.h>

#include "ppapi/cpp/resource.h"
#include "ppapi/cpp/var.h"
#include "ppapi/cpp/var_array.h"
#include "ppapi/cpp/var_dictionary.h"

namespace {

using Type = pp::Var::Type;

// Each case pairs a var with the kind it must report. The number flag is true only for the int and
// double cases, because is_number covers both of those kinds.
TEST(VarTest, KindsAndTypeTests) {
  struct Case {
    pp::Var var;
    Type type;
    bool number;
  } cases[] = {
      {pp::Var(), Type::kUndefined, false},
      {pp::Var(pp::Var::Null()), Type::kNull, false},
      {pp::Var(true), Type::kBool, false},
      {pp::Var(int32_t{-4}), Type::kInt, true},
      {pp::Var(2.5), Type::kDouble, true},
      {pp::Var("text"), Type::kString, false},
      {pp::Var(std::string("text")), Type::kString, false},
      {pp::VarArray(), Type::kArray, false},
      {pp::VarDictionary(), Type::kDictionary, false},
      {pp::Var(pp::Resource(std::make_shared<pp::ResourceObject>())), Type::kResource, false},
  };
  for (const auto& c : cases) {
    // The debug string labels any failure with the var that caused it.
    SCOPED_TRACE(c.var.DebugString());
    EXPECT_EQ(c.var.type(), c.type);
    EXPECT_EQ(c.var.is_undefined(), c.type == Type::kUndefined);
    EXPECT_EQ(c.var.is_null(), c.type == Type::kNull);
    EXPECT_EQ(c.var.is_bool(), c.type == Type::kBool);
    EXPECT_EQ(c.var.is_int(), c.type == Type::kInt);
    EXPECT_EQ(c.var.is_double(), c.type == Type::kDouble);
    EXPECT_EQ(c.var.is_number(), c.number);
    EXPECT_EQ(c.var.is_string(), c.type == Type::kString);
    EXPECT_EQ(c.var.is_array(), c.type == Type::kArray);
    EXPECT_EQ(c.var.is_dictionary(), c.type == Type::kDictionary);
    EXPECT_EQ(c.var.is_resource(), c.type == Type::kResource);
    // Asking a var for a kind it does not hold gives an empty value: "" for a string, 0 for an int
    // and a null resource for a resource.
    if (c.type != Type::kString) {
      EXPECT_EQ(c.var.AsString(), "");
    }
    // Only numbers convert to int, so the bool true still reads as 0.
    if (!c.number) {
      EXPECT_EQ(c.var.AsInt(), 0);
    }
    if (c.type != Type::kResource) {
      EXPECT_TRUE(c.var.AsResource().is_null());
    }
  }
}

// Fractions drop toward zero (-44.9 gives -44 and -0.5 gives 0). Values past int32 clamp to its
// bounds, and NaN reads as 0.
TEST(VarTest, AsIntTruncatesTowardZero) {
  struct Case {
    double value;
    int32_t expected;
  } cases[] = {
      {44.9, 44},
      {-44.9, -44},
      {0.999, 0},
      {-0.5, 0},
      {1920.0, 1920},
      {1e12, std::numeric_limits<int32_t>::max()},
      {-1e12, std::numeric_limits<int32_t>::min()},
      {std::nan(""), 0},
  };
  // The input is streamed into the message so that a failure shows which value broke.
  for (const auto& c : cases) EXPECT_EQ(pp::Var(c.value).AsInt(), c.expected) << c.value;
  EXPECT_EQ(pp::Var(int32_t{7}).AsInt(), 7);
  EXPECT_DOUBLE_EQ(pp::Var(int32_t{7}).AsDouble(), 7.0);
  // A string is not parsed, so "true" gives false.
  EXPECT_FALSE(pp::Var("true").AsBool());
}

TEST(VarTest, ResourceVarCarriesItsObject) {
  struct Track : pp::ResourceObject {
    int frames = 3;
  };
  auto track = std::make_shared<Track>();
  const pp::Var var(pp::Resource{track});
  ASSERT_TRUE(var.is_resource());
  // The handle's pp_resource equals the object's id, which is nonzero. A default Resource reads 0,
  // so 0 means no resource.
  EXPECT_EQ(var.AsResource().pp_resource(), track->id());
  EXPECT_NE(track->id(), 0);
  ASSERT_NE(var.AsResource().object_as<Track>(), nullptr);
  EXPECT_EQ(var.AsResource().object_as<Track>()->frames, 3);
  struct Other : pp::ResourceObject {};
  // object_as of an unrelated type gives nullptr instead of a wrong cast.
  EXPECT_EQ(var.AsResource().object_as<Other>(), nullptr);
  EXPECT_EQ(pp::Resource().pp_resource(), 0);
}

// Keys keep the order they were first set in, and only strings are accepted as keys.
TEST(VarDictionaryTest, GetSetHasKeyAndKeys) {
  pp::VarDictionary dictionary;
  EXPECT_TRUE(dictionary.Get("missing").is_undefined());
  EXPECT_FALSE(dictionary.HasKey("missing"));
  EXPECT_TRUE(dictionary.Set("type", "start"));
  EXPECT_TRUE(dictionary.Set("data", false));
  EXPECT_TRUE(dictionary.Set("type", "stop"));  // replaces, keeps its place
  // An int key is refused with false and stores nothing, and Get with one gives undefined.
  EXPECT_FALSE(dictionary.Set(pp::Var(int32_t{1}), "not a key"));
  EXPECT_TRUE(dictionary.HasKey("type"));
  EXPECT_EQ(dictionary.Get("type").AsString(), "stop");
  EXPECT_TRUE(dictionary.Get(pp::Var(int32_t{1})).is_undefined());
  const pp::VarArray keys = dictionary.GetKeys();
  // Two keys, not three: the second Set of "type" replaced the value in place. So "type" still
  // comes before "data", though it was last written after it.
  ASSERT_EQ(keys.GetLength(), 2u);
  EXPECT_EQ(keys.Get(0).AsString(), "type");
  EXPECT_EQ(keys.Get(1).AsString(), "data");
  dictionary.Delete("type");
  EXPECT_FALSE(dictionary.HasKey("type"));
}

// Viewing a var as a container of another kind gives a null view whose reads are empty.
TEST(VarDictionaryTest, ViewsOfOtherKindsAreNull) {
  const pp::VarDictionary from_string{pp::Var("x")};
  EXPECT_TRUE(from_string.is_null());
  EXPECT_TRUE(from_string.Get("x").is_undefined());
  const pp::VarArray from_dictionary{pp::VarDictionary()};
  EXPECT_TRUE(from_dictionary.is_null());
  EXPECT_EQ(from_dictionary.GetLength(), 0u);
}

TEST(VarDictionaryTest, CopiesShareTheContainer) {
  pp::VarDictionary outer;
  pp::VarDictionary inner;
  // Containers are shared by reference, so the value inner gets after being put into outer still
  // shows through outer.
  outer.Set("inner", inner);
  inner.Set("k", int32_t{5});
  const pp::Var as_var = outer;
  // Even after passing through a plain Var and back, outer reaches the same inner dictionary, so k
  // reads 5.
  EXPECT_EQ(pp::VarDictionary(pp::VarDictionary(as_var).Get("inner")).Get("k").AsInt(), 5);

  pp::VarArray array;
  // Setting index 2 on an empty array grows it to length 3 with undefined slots before it. Reads
  // past the end also give undefined.
  array.Set(2, "c");
  EXPECT_EQ(array.GetLength(), 3u);
  EXPECT_TRUE(array.Get(0).is_undefined());
  EXPECT_TRUE(array.Get(9).is_undefined());
  // Built from the array seen as a plain Var, same writes into the same storage, so its change
  // shows in array.
  pp::VarArray same(static_cast<const pp::Var&>(array));
  same.Set(0, "a");
  EXPECT_EQ(array.Get(0).AsString(), "a");
}

}  // namespace
