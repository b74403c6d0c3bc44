/*
 * Finds the text of a Win32 error code in a constant table built into the program. The lookup is a
 * binary search, so it depends on the table being in strictly ascending code order; a compile-time
 * check compares neighbouring entries and stops the build when that order is broken. Nothing here
 * is allocated or changed at run time, so threads can look up texts at the same time without a
 * lock. The views handed out point at string literals and stay valid as long as the program runs.
 */
#include "message_table.h"

#include <algorithm>
#include <iterator>

namespace win32 {
namespace {

struct Message {
  DWORD code;
  // The view's length leaves out the literal's terminating NUL, so a caller that copies size()
  // bytes must add a terminator itself if it needs one.
  std::string_view text;
};

// Sorted by code. A new error code gets its line here; every text ends in CR LF.
constexpr Message kMessages[] = {
    {ERROR_SUCCESS, "The operation succeeded.\r\n"},
    {ERROR_INVALID_FUNCTION, "The function is not valid for this object.\r\n"},
    {ERROR_FILE_NOT_FOUND, "The file cannot be found.\r\n"},
    {ERROR_PATH_NOT_FOUND, "The path cannot be found.\r\n"},
    {ERROR_ACCESS_DENIED, "Access is refused.\r\n"},
    {ERROR_INVALID_HANDLE, "The handle is not valid.\r\n"},
    {ERROR_NOT_ENOUGH_MEMORY, "There is not enough memory to complete the operation.\r\n"},
    {ERROR_INVALID_DATA, "The data is not valid.\r\n"},
    {ERROR_WRITE_PROTECT, "The medium is write-protected.\r\n"},
    {ERROR_NOT_READY, "The device is not ready.\r\n"},
    {ERROR_GEN_FAILURE, "A device attached to the system is not working.\r\n"},
    {ERROR_NOT_SUPPORTED, "This request is not supported.\r\n"},
    {ERROR_INVALID_PARAMETER, "A parameter is not valid.\r\n"},
    {ERROR_DISK_FULL, "There is not enough space on the disk.\r\n"},
    {ERROR_SEM_TIMEOUT, "The semaphore time-out period ran out.\r\n"},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to the call is too small.\r\n"},
    {ERROR_INVALID_NAME, "The file name, folder name or volume label is not valid.\r\n"},
    {ERROR_MOD_NOT_FOUND, "The module cannot be found.\r\n"},
    {ERROR_PROC_NOT_FOUND, "The procedure cannot be found.\r\n"},
    {ERROR_BAD_PATHNAME, "The path given is not valid.\r\n"},
    {ERROR_MORE_DATA, "More data is available.\r\n"},
    {WAIT_TIMEOUT, "The wait ran out of time.\r\n"},
    {ERROR_NO_MORE_ITEMS, "There are no more items.\r\n"},
    {ERROR_TOO_MANY_POSTS, "The semaphore cannot be released past its maximum count.\r\n"},
    {ERROR_MR_MID_NOT_FOUND, "There is no message text for this message number.\r\n"},
    {ERROR_BADKEY, "The registry key is not valid.\r\n"},
    {ERROR_CANTOPEN, "The registry key cannot be opened.\r\n"},
    {ERROR_CANTREAD, "The registry key cannot be read.\r\n"},
    {ERROR_INVALID_SERVICE_CONTROL, "The control is not valid for this service.\r\n"},
    {ERROR_SERVICE_REQUEST_TIMEOUT,
     "The service did not answer the start or control request in time.\r\n"},
    {ERROR_SERVICE_NO_THREAD, "No thread could be created for the service.\r\n"},
    {ERROR_SERVICE_ALREADY_RUNNING, "The service is already running.\r\n"},
    {ERROR_SERVICE_DISABLED, "The service is disabled and cannot be started.\r\n"},
    {ERROR_SERVICE_DOES_NOT_EXIST, "No such service is installed.\r\n"},
    {ERROR_SERVICE_CANNOT_ACCEPT_CTRL, "The service cannot accept control messages now.\r\n"},
    {ERROR_SERVICE_NOT_ACTIVE, "The service is not running.\r\n"},
    {ERROR_FAILED_SERVICE_CONTROLLER_CONNECT,
     "The service process cannot reach the service controller: it was not started by "
     "it.\r\n"},
    {ERROR_DATABASE_DOES_NOT_EXIST, "There is no service database of that name.\r\n"},
    {ERROR_SERVICE_SPECIFIC_ERROR, "The service returned an error code of its own.\r\n"},
    {ERROR_PROCESS_ABORTED,
     "The service process ended without reporting that it "
     "stopped.\r\n"},
    {ERROR_SERVICE_MARKED_FOR_DELETE, "The service is marked for deletion.\r\n"},
    {ERROR_SERVICE_EXISTS, "The service is already installed.\r\n"},
    {ERROR_DUPLICATE_SERVICE_NAME,
     "The name is already in use as a service name or a display name.\r\n"},
    {ERROR_SERVICE_NOT_IN_EXE, "The executable does not provide the service asked for.\r\n"},
    {ERROR_IO_DEVICE, "The device could not carry out the request.\r\n"},
    {ERROR_DEVICE_NOT_CONNECTED, "The device is not connected.\r\n"},
    {ERROR_TIMEOUT, "The operation ran out of time before it completed.\r\n"},
    {ERROR_RESOURCE_LANG_NOT_FOUND, "There is no message text in the language asked for.\r\n"},
};

// Evaluated at compile time by the static_assert below. It starts at 1 because each step looks
// back at entry i - 1.
constexpr bool SortedByCode() {
  for (std::size_t i = 1; i < std::size(kMessages); ++i) {
    // The test is >= so that a code listed twice fails like one out of order: the search would
    // reach the first of the two and the second text could not be returned. Codes 3, 5, 5 fail at
    // i = 2.
    if (kMessages[i - 1].code >= kMessages[i].code) return false;
  }
  return true;
}
static_assert(SortedByCode(), "keep kMessages sorted by code, one line per code");

}  // namespace

std::optional<std::string_view> MessageText(DWORD code) {
  // Gives the first entry whose code is not below the one asked for, which may be a larger code or
  // the end of the table.
  auto it = std::lower_bound(std::begin(kMessages), std::end(kMessages), code,
                             [](const Message& message, DWORD key) { return message.code < key; });
  // The end is tested first because it must not be dereferenced. Code 4 lies between
  // ERROR_PATH_NOT_FOUND (3) and ERROR_ACCESS_DENIED (5): the search stops at 5, the codes differ,
  // and the result is empty instead of the neighbour's text.
  if (it == std::end(kMessages) || it->code != code) return std::nullopt;
  return it->text;
}

}  // namespace win32
