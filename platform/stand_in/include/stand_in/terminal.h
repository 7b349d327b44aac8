// The embedder's and tests' view of the terminal device ("/dev/tty") of the nacl_io stand-in.
#ifndef STAND_IN_TERMINAL_H_
#define STAND_IN_TERMINAL_H_

namespace stand_in {

// Hands every write that the terminal device holds to its output handler, on the calling thread,
// before returning. Does nothing inside the handler itself. `pp::Instance::PostMessage` calls it.
void FlushTerminal();

// The descriptor that was standard error when the devices started (2 before that): where terminal
// output goes while no handler is set.
int OriginalStandardError();

}  // namespace stand_in

#endif  // STAND_IN_TERMINAL_H_
