/* The alert library "amslib.dll": its six entry points as C functions, shared by the library
 * and by the service's alert bridge, which resolves them by name at run time.
 *
 * Strings handed to the library are "flagged": their first two characters are a flag field
 * that AddFlagToString fills in; the text proper starts at the third character. A parameter
 * buffer is an opaque area of the caller's (at most AMS_PARAMETER_BUFFER_SIZE bytes, zeroed
 * before the first append) that AMSAppendParam fills entry by entry.
 *
 * Every call returns non-zero on success and 0 when it refused; none of them aborts on bad
 * input. The library keeps its registrations per process. */
#ifndef AMSLIB_AMSLIB_H_
#define AMSLIB_AMSLIB_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define AMS_EXPORT __attribute__((visibility("default")))
#else
#define AMS_EXPORT
#endif

#define AMS_PARAMETER_BUFFER_SIZE 1024
#define AMS_PARAMETER_TEXT 8 /* the one parameter type: a flagged, terminated text */
#define AMS_ORIGINATOR_ANY_CLASS (-1)

/* Writes the flag field: "--" for flags 0 (plain text), "-" and 'A' + flags - 1 for flags 1
 * to 26, "-?" otherwise. A null string is ignored. */
AMS_EXPORT void AddFlagToString(char* string, int flags);

/* Registers a flagged originator name (at most 63 characters after the flag field). Class
 * -1 is the only class known; reserved must be 0. */
AMS_EXPORT int bAMSOriginatorRegister(int originator_class, const char* originator_name,
                                      int reserved);

/* Unregisters every originator of the process, with the sources they registered. */
AMS_EXPORT void bAMSOriginatorUnregister(void);

/* Appends one named parameter to buffer. previous is what the previous append returned (0 for
 * the first); value_length counts the value's characters with its flag field and terminator.
 * Returns the handle to give the next append (the bytes used so far), 0 when refused: a type
 * other than AMS_PARAMETER_TEXT, a name or value longer than 1024 bytes or not terminated
 * where its length says, a previous result that does not end the entries already there, or no
 * room left in buffer_size bytes. */
AMS_EXPORT int AMSAppendParam(uint8_t* buffer, int previous, int parameter_type, const char* name,
                              int name_flags, uint16_t value_length, const char* value,
                              int buffer_size);

/* Registers the alert source source_name (source_length: its characters + 1) for a registered
 * originator, with the parameter names of buffer. */
AMS_EXPORT int AMSRegisterAlert(const char* originator_name, int reserved, uint16_t source_length,
                                const char* source_name, const uint8_t* buffer, uint8_t sequence);

/* Issues an alert of a registered source: time in seconds since 1 January 1970, severity one
 * of the DMI severities (0, 1, 2, 4, 8, 16, 32; others are logged as given). The alert goes to
 * syslog and is appended to the alert log before the call returns non-zero. */
AMS_EXPORT int AMSIssueAlert(const char* originator_name, int reserved, uint16_t source_length,
                             const char* source_name, uint32_t time, const uint8_t* buffer,
                             uint8_t severity, uint8_t sequence);

typedef void (*AddFlagToStringProc)(char*, int);
typedef int (*bAMSOriginatorRegisterProc)(int, const char*, int);
typedef void (*bAMSOriginatorUnregisterProc)(void);
typedef int (*AMSAppendParamProc)(uint8_t*, int, int, const char*, int, uint16_t, const char*, int);
typedef int (*AMSRegisterAlertProc)(const char*, int, uint16_t, const char*, const uint8_t*,
                                    uint8_t);
typedef int (*AMSIssueAlertProc)(const char*, int, uint16_t, const char*, uint32_t, const uint8_t*,
                                 uint8_t, uint8_t);

#ifdef __cplusplus
}
#endif

#endif /* AMSLIB_AMSLIB_H_ */
