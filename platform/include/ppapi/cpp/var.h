// A value that travels between a page and an instance: undefined, null, a bool, a 32-bit integer,
// a double, a string, an array, a dictionary or a resource. Arrays and dictionaries are shared by
// reference, as on the page: a copy of a dictionary var is the same dictionary. A var may be made,
// copied, read and dropped on any thread; one container must not be changed on one thread while
// another reads it.
#ifndef PPAPI_CPP_VAR_H_
#define PPAPI_CPP_VAR_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ppapi/cpp/resource.h"

namespace pp {

class Var;

namespace internal {
struct ArrayData {
  std::vector<Var> items;
};
// Keys in the order they were first set.
struct DictionaryData {
  std::vector<std::pair<std::string, Var>> entries;
};
}  // namespace internal

class Var {
 public:
  enum class Type {
    kUndefined,
    kNull,
    kBool,
    kInt,
    kDouble,
    kString,
    kArray,
    kDictionary,
    kResource
  };

  // Tag for making a null var: pp::Var(pp::Var::Null()).
  struct Null {};

  Var();  // undefined
  Var(Null);
  Var(bool value);
  Var(int32_t value);
  Var(double value);
  Var(const char* utf8);
  Var(const std::string& utf8);
  explicit Var(const Resource& resource);
  Var(const Var& other) = default;
  Var& operator=(const Var& other) = default;
  virtual ~Var();

  bool is_undefined() const { return type_ == Type::kUndefined; }
  bool is_null() const { return type_ == Type::kNull; }
  bool is_bool() const { return type_ == Type::kBool; }
  bool is_string() const { return type_ == Type::kString; }
  bool is_object() const { return false; }
  bool is_array() const { return type_ == Type::kArray; }
  bool is_dictionary() const { return type_ == Type::kDictionary; }
  bool is_resource() const { return type_ == Type::kResource; }
  bool is_int() const { return type_ == Type::kInt; }
  bool is_double() const { return type_ == Type::kDouble; }
  bool is_number() const { return is_int() || is_double(); }
  Type type() const { return type_; }

  // false for anything but a bool.
  bool AsBool() const;
  // An int as it is; a double truncated toward zero (clamped to the 32-bit range, NaN gives 0);
  // 0 for anything else.
  int32_t AsInt() const;
  // An int or a double as a double; 0 for anything else.
  double AsDouble() const;
  // The text of a string; "" for anything else.
  std::string AsString() const;
  // The resource of a resource var; the null resource for anything else.
  Resource AsResource() const;

  // A short human-readable rendering, for logs and test failures.
  std::string DebugString() const;

 protected:
  static Var MakeArray();
  static Var MakeDictionary();
  internal::ArrayData* array_data() const { return array_.get(); }
  internal::DictionaryData* dictionary_data() const { return dictionary_.get(); }

 private:
  Type type_ = Type::kUndefined;
  bool bool_ = false;
  int32_t int_ = 0;
  double double_ = 0;
  std::shared_ptr<const std::string> string_;
  std::shared_ptr<internal::ArrayData> array_;
  std::shared_ptr<internal::DictionaryData> dictionary_;
  Resource resource_;
};

}  // namespace pp

#endif  // PPAPI_CPP_VAR_H_
