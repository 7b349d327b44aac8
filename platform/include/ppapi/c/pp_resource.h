/* The handle of a platform object (a media track, a frame, a message loop); 0 is no object. */
#ifndef PPAPI_C_PP_RESOURCE_H_
#define PPAPI_C_PP_RESOURCE_H_

#include <stdint.h>

typedef int32_t PP_Resource;

#endif /* PPAPI_C_PP_RESOURCE_H_ */
