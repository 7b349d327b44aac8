// A dictionary var: string keys to vars, shared by reference like every container var. Keys keep
// the order in which they were first set.
#ifndef PPAPI_CPP_VAR_DICTIONARY_H_
#define PPAPI_CPP_VAR_DICTIONARY_H_

#include "ppapi/cpp/var.h"
#include "ppapi/cpp/var_array.h"

namespace pp {

class VarDictionary : public Var {
 public:
  // A new, empty dictionary.
  VarDictionary();
  // The same dictionary when `var` is a dictionary; otherwise a null var (and every operation
  // does nothing).
  explicit VarDictionary(const Var& var);
  VarDictionary(const VarDictionary& other) = default;
  VarDictionary& operator=(const VarDictionary& other) = default;
  ~VarDictionary() override;

  // The value of `key`; an undefined var when the key is missing or not a string.
  Var Get(const Var& key) const;
  // False when `key` is not a string or this is not a dictionary.
  bool Set(const Var& key, const Var& value);
  void Delete(const Var& key);
  bool HasKey(const Var& key) const;
  // The keys as string vars, in the order they were first set.
  VarArray GetKeys() const;
};

}  // namespace pp

#endif  // PPAPI_CPP_VAR_DICTIONARY_H_
