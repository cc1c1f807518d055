/*
 * Counts the USB modules discovery saw but could not open. When there are any, it puts one error
 * on the display with that count and the steps that grant access, and returns whether it did.
 */
#include "updater/UsbPermission.h"

#include "common/discover.h"
#include "updater/UpdaterDisplayInterface.h"

bool _report_usb_permission(UpdaterDisplayInterface& display) {
  const unsigned denied = aDiscovery_CountDeniedUSB();
  // With no denied device it returns false and writes nothing to the display.
  if (denied == 0) return false;
  display.message(UpdaterDisplayInterface::error,
                  "%u Wrenfield USB device(s) found but not opened: permission denied.\n"
                  "Install the udev rule 60-wrenfield.rules (it gives the group plugdev and the user at the seat "
                  "access), join the group plugdev, then reload the rules:\n"
                  "  sudo udevadm control --reload-rules && sudo udevadm trigger",
                  denied);
  return true;
}
