#include "app/JsonEvents.h"

#include <unistd.h>

#include <cerrno>

#include "app/Banner.h"

namespace {

// One write per line where the pipe takes it whole, so that a reader never
// sees half a line even if the process dies in between.
void writeLine(const std::string& line) {
  const char* at = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t written = ::write(STDOUT_FILENO, at, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // a closed reader: nothing more can reach it
    at += written;
    left -= static_cast<size_t>(written);
  }
}

}  // namespace

JsonObject JsonEvent(std::string_view name) { return JsonObject().text("event", name); }

void JsonEvents::start(const std::string& command) {
  emit(JsonEvent("start")
           .number("schema", kSchema)
           .text("program", "updater")
           .text("version", APP_VERSION_NUMBER)
           .text("command", command));
}

void JsonEvents::emit(const JsonObject& event) {
  const std::string line = event.str() + "\n";
  const std::lock_guard<std::mutex> hold(lock);
  writeLine(line);
}

void JsonEvents::error(std::string_view code, std::string_view message) {
  {
    const std::lock_guard<std::mutex> hold(lock);
    errors = true;
  }
  emit(JsonEvent("error").text("code", code).text("message", message));
}

bool JsonEvents::error_written() {
  const std::lock_guard<std::mutex> hold(lock);
  return errors;
}

int JsonEvents::end(int status) {
  if (status == 0 && error_written()) status = 1;
  emit(JsonEvent("end").flag("ok", status == 0).number("exit", status));
  return status;
}
