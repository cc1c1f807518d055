/*
 * Turns each aErr code into its name or a human description through one table indexed by the code,
 * and maps every code above aErrUnknown onto the aErrUnknown row.
 */
#include "common/aError.h"

#include <array>

namespace {

struct ErrorText {
  const char* name;
  const char* description;
};

// Row N is read for code N, so rows must stay in the enum's numeric order; code 18 reads row 18,
// {"aErrTimeout", "Timeout occurred"}. The size aErrUnknown + 1 ties the table's length to the
// last code, and a row left out would be value-initialised with null strings.
constexpr std::array<ErrorText, aErrUnknown + 1> kErrors{{
    {"aErrNone", "Success, no error"},
    {"aErrMemory", "Memory allocation"},
    {"aErrParam", "Invalid parameter"},
    {"aErrNotFound", "Not found"},
    {"aErrFileNameLength", "File name too long"},
    {"aErrBusy", "Resource busy"},
    {"aErrIO", "Input/Output error"},
    {"aErrMode", "Invalid Mode"},
    {"aErrWrite", "Write error"},
    {"aErrRead", "Read error"},
    {"aErrEOF", "End of file"},
    {"aErrNotReady", "Not ready, no bytes available"},
    {"aErrPermission", "Insufficient permissions"},
    {"aErrRange", "Value out of range"},
    {"aErrSize", "Invalid Size"},
    {"aErrOverrun", "Buffer/queue overrun"},
    {"aErrParse", "Parse error"},
    {"aErrConfiguration", "Configuration error"},
    {"aErrTimeout", "Timeout occurred"},
    {"aErrInitialization", "Initialization error"},
    {"aErrVersion", "Invalid version"},
    {"aErrUnimplemented", "Functionality unimplemented"},
    {"aErrDuplicate", "Duplicate request"},
    {"aErrCancel", "Cancellation occurred, or did not complete"},
    {"aErrPacket", "Packet byte invalid"},
    {"aErrConnection", "Connection error"},
    {"aErrIndexRange", "Index out of range"},
    {"aErrShortCommand", "Wrenfield command to short"},
    {"aErrInvalidEntity", "Invalid entity error"},
    {"aErrInvalidOption", "Invalid option code"},
    {"aErrResource", "Resource unavailable"},
    {"aErrMedia", "Media error"},
    {"aErrAsyncReturn", "Asynchronous return error"},
    {"aErrStreamStale", "Stream value is stale"},
    {"aErrUnknown", "Unknown error"},
}};

// aErr is unsigned, so only codes that are too high need clamping: 99 reads row 34, the
// aErrUnknown row. Both lookups return strings from this static table, which live for the whole
// program.
const ErrorText& row(aErr code) { return kErrors[code > aErrUnknown ? aErrUnknown : code]; }

}  // namespace

const char* aError_GetErrorText(aErr code) { return row(code).name; }

const char* aError_GetErrorDescription(aErr code) { return row(code).description; }
