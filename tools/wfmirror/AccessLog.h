// The server's log: one line per request on one stream, its own notes (on the
// files it serves, its limits) on another, whole lines only from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

class AccessLog {
 public:
  AccessLog(FILE* requestStream, FILE* noteStream) : requests(requestStream), notes(noteStream) {}

  // "wfmirror: TIME CLIENT METHOD TARGET -> STATUS (N bytes, T ms)", and
  // ", REMARK" inside the brackets when given. What the client sent is logged
  // with bytes outside printable ASCII (and blanks, backslashes) as \xNN, so
  // no client can forge or break a line; "-" stands for what it never sent,
  // and for the status (0) of a request that was never answered.
  void Request(const std::string& client, const std::string& method, const std::string& target, int status,
               uint64_t bytes, std::chrono::steady_clock::duration took, const std::string& remark = {});
  // "wfmirror: TEXT".
  void Note(const std::string& text);
  // Ends the log for a process about to end at once: every line written
  // before is whole and flushed, and none is written after.
  void Seal();

 private:
  void _write(FILE* out, const std::string& line);
  std::mutex mutex;
  bool sealed = false;  // under the lock
  FILE* requests;
  FILE* notes;
};
