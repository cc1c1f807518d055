// The line -N prints: the processor's four fingerprint words.
#pragma once

#include "updater/Fingerprint.h"
#include "updater/UpdaterDisplayInterface.h"

void _display_fingerprint(UpdaterDisplayInterface& display, const Fingerprint& fingerprint);
