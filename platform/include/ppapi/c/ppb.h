/* How a module asks the browser for its interfaces by name. */
#ifndef PPAPI_C_PPB_H_
#define PPAPI_C_PPB_H_

typedef const void* (*PPB_GetInterface)(const char* interface_name);

#endif /* PPAPI_C_PPB_H_ */
