/*
 * Prints the processor's four fingerprint words as one info line, each as eight hex digits.
 */
#include "app/FingerprintLine.h"

void _display_fingerprint(UpdaterDisplayInterface& display, const Fingerprint& fingerprint) {
  display.message(UpdaterDisplayInterface::info, "[ %08X %08X %08X %08X ]", fingerprint[0], fingerprint[1],
                  fingerprint[2], fingerprint[3]);
}
