/* Time values of the platform, in seconds. */
#ifndef PPAPI_C_PP_TIME_H_
#define PPAPI_C_PP_TIME_H_

/* Seconds on a monotonic clock with an arbitrary origin. */
typedef double PP_TimeTicks;

#endif /* PPAPI_C_PP_TIME_H_ */
