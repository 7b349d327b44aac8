/* Crash reports: after a request, a fatal signal (a failed assertion included) produces a JSON
 * report that is handed to the callback on the crashing thread; then the process dies of the
 * signal as it would have without the handler. */
#ifndef ERROR_HANDLING_ERROR_HANDLING_H_
#define ERROR_HANDLING_ERROR_HANDLING_H_

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*EHJsonHandler)(const char* json);

/* Installs the crash handler; `callback` replaces any earlier one. */
void EHRequestExceptionsJson(EHJsonHandler callback);
/* Non-zero once the crash handler is installed. */
int EHHanderInstalled(void);

#ifdef __cplusplus
}
#endif

#endif /* ERROR_HANDLING_ERROR_HANDLING_H_ */
