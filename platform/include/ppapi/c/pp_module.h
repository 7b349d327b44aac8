/* The handle of the loaded module. */
#ifndef PPAPI_C_PP_MODULE_H_
#define PPAPI_C_PP_MODULE_H_

#include <stdint.h>

typedef int32_t PP_Module;

#endif /* PPAPI_C_PP_MODULE_H_ */
