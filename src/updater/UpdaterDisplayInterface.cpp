/*
 * Formats printf-style text into a fixed stack buffer and passes it to the display's virtual
 * sinks: message picks info_message or error_message by level, and failure always goes to
 * coded_error_message with its code.
 */
#include "updater/UpdaterDisplayInterface.h"

#include <cstdarg>
#include <cstdio>

void UpdaterDisplayInterface::message(int level, const char* format, ...) {
  if (muted) return;
  char buffer[kMessageSize];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (level == error)
    error_message(buffer);
  else
    info_message(buffer);
}

void UpdaterDisplayInterface::failure(const char* code, const char* format, ...) {
  if (muted) return;
  char buffer[kMessageSize];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  coded_error_message(code, buffer);
}
