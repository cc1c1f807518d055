// The --json event stream on standard output: one JSON object per line,
// "start" first and "end" last. Lines written by several threads (a fleet's
// modules) never mix.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "app/JsonObject.h"

// An object that begins with its "event" member.
JsonObject JsonEvent(std::string_view name);

class JsonEvents {
 public:
  // The schema's number: raised only when a member is renamed or retyped.
  static constexpr int kSchema = 1;

  void start(const std::string& command);
  void emit(const JsonObject& event);
  // An "error" event: whenever one is written, the run's status is 1.
  void error(std::string_view code, std::string_view message);
  bool error_written();
  // Writes "end" and returns the status the run exits with: `status`, or
  // 1 where it was 0 but an error was written.
  int end(int status);

 private:
  std::mutex lock;
  bool errors = false;
};
