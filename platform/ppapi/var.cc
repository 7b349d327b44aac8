/*
 * Implements a tagged value type along with its array and dictionary views. Strings, arrays and
 * dictionaries are held through shared_ptr. VarArray and VarDictionary are built from a Var of
 * their own kind; any other Var turns them into a null Var. The accessors convert between number
 * types and return empty values for a mismatched type. DebugString renders any value, nested ones
 * included, as JSON-like text.
 */
#include "ppapi/cpp/var.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "ppapi/cpp/var_array.h"
#include "ppapi/cpp/var_dictionary.h"

namespace pp {
namespace {

void AppendQuoted(const std::string& text, std::string* out) {
  out->push_back('"');
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      // Eight bytes hold the six characters plus the terminator.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out->append(escaped);
    } else {
      out->push_back(static_cast<char>(c));
    }
  }
  out->push_back('"');
}

// Arrays and dictionaries recurse into their elements, with commas and no spaces between them.
void AppendDebug(const Var& var, std::string* out) {
  switch (var.type()) {
    case Var::Type::kUndefined:
      out->append("undefined");
      break;
    case Var::Type::kNull:
      out->append("null");
      break;
    case Var::Type::kBool:
      out->append(var.AsBool() ? "true" : "false");
      break;
    case Var::Type::kInt:
      out->append(std::to_string(var.AsInt()));
      break;
    case Var::Type::kDouble: {
      char text[32];
      // %.17g prints enough digits to round-trip any double, and the suffix sets it apart from an
      // int: 2.0 prints as 2(double), the int 2 as 2.
      std::snprintf(text, sizeof text, "%.17g", var.AsDouble());
      out->append(text);
      out->append("(double)");
      break;
    }
    case Var::Type::kString:
      AppendQuoted(var.AsString(), out);
      break;
    case Var::Type::kArray: {
      const VarArray array(var);
      out->push_back('[');
      for (uint32_t i = 0; i < array.GetLength(); ++i) {
        if (i) out->push_back(',');
        AppendDebug(array.Get(i), out);
      }
      out->push_back(']');
      break;
    }
    case Var::Type::kDictionary: {
      const VarDictionary dictionary(var);
      const VarArray keys = dictionary.GetKeys();
      out->push_back('{');
      for (uint32_t i = 0; i < keys.GetLength(); ++i) {
        if (i) out->push_back(',');
        // Keys are always strings, since Set accepts only string keys.
        AppendQuoted(keys.Get(i).AsString(), out);
        out->push_back(':');
        AppendDebug(dictionary.Get(keys.Get(i)), out);
      }
      out->push_back('}');
      break;
    }
    case Var::Type::kResource:
      // A resource prints as its numeric id.
      out->append("resource(" + std::to_string(var.AsResource().pp_resource()) + ")");
      break;
  }
}

}  // namespace

Var::Var() = default;
Var::Var(Null) : type_(Type::kNull) {}
Var::Var(bool value) : type_(Type::kBool), bool_(value) {}
Var::Var(int32_t value) : type_(Type::kInt), int_(value) {}
Var::Var(double value) : type_(Type::kDouble), double_(value) {}
// A null pointer yields an empty string.
Var::Var(const char* utf8)
    : type_(Type::kString), string_(std::make_shared<const std::string>(utf8 ? utf8 : "")) {}
Var::Var(const std::string& utf8)
    : type_(Type::kString), string_(std::make_shared<const std::string>(utf8)) {}
Var::Var(const Resource& resource) : type_(Type::kResource), resource_(resource) {}
Var::~Var() = default;

// Any non-bool value reads as false.
bool Var::AsBool() const { return is_bool() && bool_; }

int32_t Var::AsInt() const {
  if (is_int()) return int_;
  // Types other than int and double, and NaN, read as 0.
  if (!is_double() || std::isnan(double_)) return 0;
  // Truncation toward zero; values beyond the 32-bit range saturate instead of being undefined.
  if (double_ >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::max();
  }
  // For example, 3e9 gives INT32_MAX, and -2.7 truncates to -2.
  if (double_ <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
    return std::numeric_limits<int32_t>::min();
  }
  return static_cast<int32_t>(double_);
}

double Var::AsDouble() const {
  if (is_double()) return double_;
  // An int widens exactly to a double; any other non-double type reads as 0.
  if (is_int()) return int_;
  return 0;
}

std::string Var::AsString() const { return is_string() ? *string_ : std::string(); }

Resource Var::AsResource() const { return is_resource() ? resource_ : Resource(); }

std::string Var::DebugString() const {
  std::string out;
  AppendDebug(*this, &out);
  return out;
}

Var Var::MakeArray() {
  Var var;
  var.type_ = Type::kArray;
  var.array_ = std::make_shared<internal::ArrayData>();
  return var;
}

Var Var::MakeDictionary() {
  Var var;
  var.type_ = Type::kDictionary;
  var.dictionary_ = std::make_shared<internal::DictionaryData>();
  return var;
}

VarArray::VarArray() : Var(MakeArray()) {}
// A non-array Var becomes a null Var, not an array.
VarArray::VarArray(const Var& var) : Var(var.is_array() ? var : Var(Var::Null())) {}
VarArray::~VarArray() = default;

Var VarArray::Get(uint32_t index) const {
  const internal::ArrayData* data = array_data();
  // An index past the end returns a default Var.
  if (!data || index >= data->items.size()) return Var();
  return data->items[index];
}

bool VarArray::Set(uint32_t index, const Var& value) {
  internal::ArrayData* data = array_data();
  if (!data) return false;
  // Setting past the end grows the array with default Vars: Set(5, v) on an empty array gives
  // length 6. The index is widened before adding 1, so UINT32_MAX cannot wrap to 0.
  if (index >= data->items.size()) data->items.resize(static_cast<size_t>(index) + 1);
  data->items[index] = value;
  return true;
}

uint32_t VarArray::GetLength() const {
  const internal::ArrayData* data = array_data();
  return data ? static_cast<uint32_t>(data->items.size()) : 0;
}

bool VarArray::SetLength(uint32_t length) {
  internal::ArrayData* data = array_data();
  if (!data) return false;
  // SetLength truncates the array or pads it with default Vars.
  data->items.resize(length);
  return true;
}

VarDictionary::VarDictionary() : Var(MakeDictionary()) {}
VarDictionary::VarDictionary(const Var& var) : Var(var.is_dictionary() ? var : Var(Var::Null())) {}
VarDictionary::~VarDictionary() = default;

Var VarDictionary::Get(const Var& key) const {
  const internal::DictionaryData* data = dictionary_data();
  // Only string keys can match; any other key finds nothing.
  if (!data || !key.is_string()) return Var();
  const std::string name = key.AsString();
  for (const auto& entry : data->entries) {
    if (entry.first == name) return entry.second;
  }
  return Var();
}

// An existing key is updated in place and keeps its position; a new key is appended, so keys stay
// unique and in the order they were first set.
bool VarDictionary::Set(const Var& key, const Var& value) {
  internal::DictionaryData* data = dictionary_data();
  if (!data || !key.is_string()) return false;
  const std::string name = key.AsString();
  for (auto& entry : data->entries) {
    if (entry.first == name) {
      entry.second = value;
      return true;
    }
  }
  data->entries.emplace_back(name, value);
  return true;
}

void VarDictionary::Delete(const Var& key) {
  internal::DictionaryData* data = dictionary_data();
  if (!data || !key.is_string()) return;
  const std::string name = key.AsString();
  for (auto it = data->entries.begin(); it != data->entries.end(); ++it) {
    if (it->first == name) {
      // Keys are unique, so removing the first match removes the key.
      data->entries.erase(it);
      return;
    }
  }
}

bool VarDictionary::HasKey(const Var& key) const {
  const internal::DictionaryData* data = dictionary_data();
  if (!data || !key.is_string()) return false;
  const std::string name = key.AsString();
  for (const auto& entry : data->entries) {
    if (entry.first == name) return true;
  }
  return false;
}

// Keys come back as string Vars in entry order, in a new array; a null dictionary gives an empty
// array.
VarArray VarDictionary::GetKeys() const {
  VarArray keys;
  const internal::DictionaryData* data = dictionary_data();
  if (!data) return keys;
  uint32_t index = 0;
  for (const auto& entry : data->entries) keys.Set(index++, Var(entry.first));
  return keys;
}

}  // namespace pp
