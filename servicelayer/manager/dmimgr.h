/* The manager library for C programs: a session with the DMI Service Layer (dmisl).
 *
 * Every call answers a Service Layer status (0: success; see dmimgr_status_name). Texts the
 * library hands out (values, the last error) stay valid until the next call on the same
 * session. A session is used from one thread at a time. */
#ifndef NTORSA_SERVICELAYER_MANAGER_DMIMGR_H_
#define NTORSA_SERVICELAYER_MANAGER_DMIMGR_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t dmimgr_status;
typedef struct dmimgr_session dmimgr_session;

enum { DMIMGR_NONE = 0, DMIMGR_INTEGER = 1, DMIMGR_TEXT = 2 };

/* A key part or a value to set: an integer or a text. */
typedef struct dmimgr_datum {
  int kind; /* DMIMGR_INTEGER or DMIMGR_TEXT */
  int64_t integer;
  const char* text;
} dmimgr_datum;

typedef struct dmimgr_value {
  int32_t attribute;
  int32_t type;         /* the MIF data type number: 5 integer, 8 display string, ... */
  dmimgr_status status; /* 0 when known; 0x100 for unknown, unsupported, write-only */
  int kind;             /* DMIMGR_NONE, DMIMGR_INTEGER or DMIMGR_TEXT */
  int64_t integer;
  const char* text;             /* DMIMGR_TEXT: the text; otherwise "" */
  const char* enumeration_text; /* the enumeration's name of the integer, or NULL */
} dmimgr_value;

typedef struct dmimgr_event {
  int64_t sequence;
  int64_t time_ms; /* ms since 1970, UTC */
  int32_t component;
  int64_t row_key;
  int32_t severity;
  const char* severity_name;
  int32_t event_type;
  const char* associated_group;
} dmimgr_event;

/* Connects to the dmisl of `state_directory` (NULL: the default one); `autostart` non-zero
 * starts dmisl from this program's folder when none answers. On failure *session is NULL
 * and `why` (when not NULL) holds a line of text. */
dmimgr_status dmimgr_connect(const char* state_directory, int autostart, dmimgr_session** session,
                             char* why, size_t why_size);
void dmimgr_close(dmimgr_session* session);

/* The text of the session's last failure, "" after a success. */
const char* dmimgr_last_error(const dmimgr_session* session);
/* "row not found"; "unknown status" for a number without a name. */
const char* dmimgr_status_name(dmimgr_status status);

dmimgr_status dmimgr_get(dmimgr_session* session, int32_t component, int32_t group,
                         const dmimgr_datum* key, size_t key_count, int32_t attribute,
                         dmimgr_value* value);

/* Calls `row` once per row of the group, in order, with the row's values in the MIF's
 * attribute order; a non-zero return from `row` stops the walk. */
typedef int (*dmimgr_row_function)(void* context, const dmimgr_value* values, size_t count);
dmimgr_status dmimgr_walk(dmimgr_session* session, int32_t component, int32_t group,
                          dmimgr_row_function row, void* context);

dmimgr_status dmimgr_set(dmimgr_session* session, int32_t component, int32_t group,
                         const dmimgr_datum* key, size_t key_count, int32_t attribute,
                         const dmimgr_datum* value);

/* Subscribes to new events; *last_sequence is the newest stored before. */
dmimgr_status dmimgr_subscribe(dmimgr_session* session, int64_t* last_sequence);
/* The next pushed event, waiting at most `timeout_ms` (negative: without limit); *got is 0
 * when none came in time. */
dmimgr_status dmimgr_next_event(dmimgr_session* session, int timeout_ms, dmimgr_event* event,
                                int* got);
/* The connection's descriptor, for poll. */
int dmimgr_fd(const dmimgr_session* session);

#ifdef __cplusplus
}
#endif

#endif /* NTORSA_SERVICELAYER_MANAGER_DMIMGR_H_ */
