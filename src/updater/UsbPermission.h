// Discovery passes by a USB module this user may not open (its serial number
// cannot be read), so without a word the user would only see "not found".
#pragma once

class UpdaterDisplayInterface;

// Says so, naming what gives access, when such a module is on the bus; true then.
bool _report_usb_permission(UpdaterDisplayInterface& display);
