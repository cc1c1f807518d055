// -G and -U on many modules at once (-d with a list of serial numbers, or
// all), and -U on one module when a program reads the run (--json).
#pragma once

#include <string>

#include "app/Parameters.h"

class CommandReport;
class JsonEvents;
class Updater;
class UpdaterDisplayInterface;

// The run's status: 0 when every module was updated or already current,
// 1 when none was, 3 when some were and some failed. `events` is null
// unless the run writes --json events.
int _run_fleet(UpdaterDisplayInterface& display, CommandReport& report, JsonEvents* events, Updater& updater,
               const Parameters& params, const std::string& directory);
