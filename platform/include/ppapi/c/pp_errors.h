/* Result codes of the platform's asynchronous and synchronous calls: 0 or more is success, a
 * negative value an error. */
#ifndef PPAPI_C_PP_ERRORS_H_
#define PPAPI_C_PP_ERRORS_H_

enum {
  PP_OK = 0,
  /* The call was accepted; its completion callback runs later with the result. */
  PP_OK_COMPLETIONPENDING = -1,
  PP_ERROR_FAILED = -2,
  /* The operation was cancelled, for example because its resource was closed or replaced. */
  PP_ERROR_ABORTED = -3,
  PP_ERROR_BADARGUMENT = -4,
  PP_ERROR_BADRESOURCE = -5,
  PP_ERROR_NOINTERFACE = -6,
  PP_ERROR_NOACCESS = -7,
  PP_ERROR_NOMEMORY = -8,
  PP_ERROR_NOSPACE = -9,
  PP_ERROR_NOQUOTA = -10,
  /* Another request of the same kind is still outstanding. */
  PP_ERROR_INPROGRESS = -11,
  PP_ERROR_NOTSUPPORTED = -12,
  PP_ERROR_BLOCKS_MAIN_THREAD = -13,
  PP_ERROR_FILENOTFOUND = -20,
  PP_ERROR_FILEEXISTS = -21,
  PP_ERROR_FILETOOBIG = -22,
  PP_ERROR_FILECHANGED = -23,
  PP_ERROR_TIMEDOUT = -30,
  PP_ERROR_USERCANCEL = -40,
  PP_ERROR_NO_USER_GESTURE = -41,
  PP_ERROR_CONTEXT_LOST = -50,
  /* A request with a completion callback was made on a thread that has no message loop. */
  PP_ERROR_NO_MESSAGE_LOOP = -51,
  PP_ERROR_WRONG_THREAD = -52
};

#endif /* PPAPI_C_PP_ERRORS_H_ */
