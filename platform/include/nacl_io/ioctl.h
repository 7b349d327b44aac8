/* Requests of the nacl_io devices. */
#ifndef NACL_IO_IOCTL_H_
#define NACL_IO_IOCTL_H_

#include <sys/types.h>

/* Sets the output handler of the terminal device "/dev/tty": every write to the device reaches the
 * handler whole, as one call, in the order written. The argument is a struct tioc_nacl_output*;
 * a null handler turns forwarding off. */
#define TIOCNACLOUTPUT 0x4E434C31UL

typedef ssize_t (*tioc_nacl_output_handler_t)(const char* buf, size_t count, void* user_data);

struct tioc_nacl_output {
  tioc_nacl_output_handler_t handler;
  void* user_data;
};

#endif /* NACL_IO_IOCTL_H_ */
