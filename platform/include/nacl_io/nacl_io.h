/* The POSIX layer for an instance: after nacl_io_init_ppapi the program's file calls reach the
 * devices ("/dev/tty", "/dev/stdin") and the html5fs file systems once mounted (mount with the
 * type "html5fs"). */
#ifndef NACL_IO_NACL_IO_H_
#define NACL_IO_NACL_IO_H_

#include <sys/ioctl.h>
#include <sys/mount.h>

#include "nacl_io/ioctl.h"
#include "ppapi/c/pp_instance.h"
#include "ppapi/c/ppb.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the layer for `instance`; later calls do nothing. 0 on success. */
int nacl_io_init_ppapi(PP_Instance instance, PPB_GetInterface get_browser_interface);

#ifdef __cplusplus
}
#endif

#endif /* NACL_IO_NACL_IO_H_ */
