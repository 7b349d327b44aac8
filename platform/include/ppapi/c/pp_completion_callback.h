/* The plain form of a completion callback: a function and the pointer it is given back. */
#ifndef PPAPI_C_PP_COMPLETION_CALLBACK_H_
#define PPAPI_C_PP_COMPLETION_CALLBACK_H_

#include <stdint.h>

typedef void (*PP_CompletionCallback_Func)(void* user_data, int32_t result);

#endif /* PPAPI_C_PP_COMPLETION_CALLBACK_H_ */
