// An array var: a list of vars, shared by reference like every container var.
#ifndef PPAPI_CPP_VAR_ARRAY_H_
#define PPAPI_CPP_VAR_ARRAY_H_

#include <cstdint>

#include "ppapi/cpp/var.h"

namespace pp {

class VarArray : public Var {
 public:
  // A new, empty array.
  VarArray();
  // The same array when `var` is an array; otherwise a null var (and every operation does nothing).
  explicit VarArray(const Var& var);
  VarArray(const VarArray& other) = default;
  VarArray& operator=(const VarArray& other) = default;
  ~VarArray() override;

  // Undefined past the end.
  Var Get(uint32_t index) const;
  // Grows the array when `index` is past its end (new places are undefined).
  bool Set(uint32_t index, const Var& value);
  uint32_t GetLength() const;
  bool SetLength(uint32_t length);
};

}  // namespace pp

#endif  // PPAPI_CPP_VAR_ARRAY_H_
