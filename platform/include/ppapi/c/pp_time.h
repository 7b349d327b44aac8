/* Time values of the platform, in seconds. */
#ifndef PPAPI_C_PP_TIME_H_
#define PPAPI_C_PP_TIME_H_

/* Seconds on a monotonic clock with an arbitrary origin. */
typedef double PP_TimeTicks;

/* A length of time or a time relative to some start, in seconds. */
typedef double PP_TimeDelta;

#endif /* PPAPI_C_PP_TIME_H_ */
