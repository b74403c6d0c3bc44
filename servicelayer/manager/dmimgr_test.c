/* The C header compiled as C, driven from the C++ test. */
#include "servicelayer/manager/dmimgr.h"

#include <string.h>

struct walk_state {
  int rows;
  char* first_text;
  unsigned long size;
};

/* Only the first text value of the first row is copied; later rows are merely counted, so the
   counter must rise after the check, not before it. */
static int count_row(void* context, const dmimgr_value* values, size_t count) {
  struct walk_state* state = (struct walk_state*)context;
  size_t i;
  if (state->rows == 0) {
    for (i = 0; i < count; ++i) {
      if (values[i].kind == DMIMGR_TEXT && state->size > 0) {
        strncpy(state->first_text, values[i].text, state->size - 1);
        break;
      }
    }
  }
  ++state->rows;
  return 0;
}

/* Answers the number of rows, -1 when no session opens, or -2 when the walk fails: a walk that
   breaks after three rows gives -2, not 3. */
int dmimgr_c_walk_count(const char* state_directory, int component, int group, char* first_text,
                        unsigned long size) {
  dmimgr_session* session = NULL;
  char why[256];
  struct walk_state state = {0, first_text, size};
  if (dmimgr_connect(state_directory, 0, &session, why, sizeof why) != 0) return -1;
  if (dmimgr_walk(session, component, group, count_row, &state) != 0) state.rows = -2;
  dmimgr_close(session);
  return state.rows;
}

unsigned dmimgr_c_missing_group(const char* state_directory) {
  dmimgr_session* session = NULL;
  dmimgr_value value;
  dmimgr_status status;
  if (dmimgr_connect(state_directory, 0, &session, NULL, 0) != 0) return 1;
  status = dmimgr_get(session, 1, 99, NULL, 0, 1, &value);
  /* A failed call must leave a text behind; 2 reports that it did not. The text belongs to the
     session, so it is read before the close. */
  if (status != 0 && strlen(dmimgr_last_error(session)) == 0) status = 2;
  dmimgr_close(session);
  return status;
}
