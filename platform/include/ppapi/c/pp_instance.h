/* The handle by which the platform names one embedding element's instance. */
#ifndef PPAPI_C_PP_INSTANCE_H_
#define PPAPI_C_PP_INSTANCE_H_

#include <stdint.h>

typedef int32_t PP_Instance;

#endif /* PPAPI_C_PP_INSTANCE_H_ */
