// USB enumeration: every family device on the bus whose serial-number string
// is eight hexadecimal digits. Nothing is claimed.
#include <cstdint>
#include <cstring>

#include "common/discover.h"
#include "common/discovery_run.h"
#include "common/usb_backend.h"
#include "common/wfusb_driver.h"

namespace {

// At most 31 bytes are requested, which keeps the buffer's last byte as a terminator.
constexpr int kSerialBufferSize = 32;
constexpr size_t kSerialDigits = 8;

bool parseSerial(const unsigned char* text, int length, uint32_t* serial) {
  // Only exactly eight characters pass; a negative length from a failed read fails here as well.
  if (length != static_cast<int>(kSerialDigits)) return false;
  uint32_t value = 0;
  for (size_t i = 0; i < kSerialDigits; ++i) {
    const char c = static_cast<char>(text[i]);
    uint32_t digit = 0;
    // OR-ing with 0x20 folds upper case to lower, so 'B' (0x42) is read as 'b' (0x62); "1A2b3C4d"
    // parses to 0x1A2B3C4D.
    if (c >= '0' && c <= '9')
      digit = static_cast<uint32_t>(c - '0');
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')
      digit = static_cast<uint32_t>((c | 0x20) - 'a' + 10);
    else
      return false;
    // Eight 4-bit digits fill exactly 32 bits, so the value cannot overflow.
    value = value << 4 | digit;
  }
  *serial = value;
  return true;
}

// The module's specifier, when the device opens and its serial string fits.
bool describe(const wfusb_backend* backend, wfusb_device* device, linkSpec* spec) {
  wfusb_device_descriptor descriptor;
  if (backend->get_device_descriptor(device, &descriptor) != WFUSB_SUCCESS) return false;
  wfusb_handle* handle = nullptr;
  if (backend->open(device, &handle) != WFUSB_SUCCESS || handle == nullptr) return false;
  unsigned char text[kSerialBufferSize] = {};
  // A string index of 0 means the device has no serial string; -1 makes parseSerial fail.
  const int length = descriptor.iSerialNumber == 0 ? -1
                                                   : backend->get_string_descriptor_ascii(
                                                         handle, descriptor.iSerialNumber, text, sizeof text - 1);
  // The handle is closed before parsing, on every path that opened it.
  backend->close(handle);
  uint32_t serial = 0;
  if (!parseSerial(text, length, &serial)) return false;
  *spec = linkSpec{};
  spec->type = USB;
  spec->serialNumber = serial;
  spec->usbId = serial;
  // The model is the low byte of the product id: 0x0123 gives 0x23.
  spec->model = descriptor.idProduct & 0xFF;
  return true;
}

}  // namespace

uint8_t aDiscovery_EnumerateUSB(aDiscoveryCallback callback, void* reference) {
  const wfusb_backend* backend = wfusb_backend_current();
  wfusb_device** list = nullptr;
  if (backend->get_device_list(&list) < 0 || list == nullptr) return 0;
  DiscoveryRun run(callback, reference);
  for (wfusb_device** device = list; *device != nullptr && !run.stopped(); ++device) {
    if (!is_wrenfield_device(backend, *device)) continue;
    linkSpec spec;
    // A serial number already offered in this run is skipped.
    if (describe(backend, *device, &spec) && !run.seen(spec.serialNumber)) run.offer(spec);
  }
  backend->free_device_list(list);
  return run.count();
}

uint8_t aDiscovery_CountDeniedUSB(void) {
  const wfusb_backend* backend = wfusb_backend_current();
  wfusb_device** list = nullptr;
  if (backend->get_device_list(&list) < 0 || list == nullptr) return 0;
  uint8_t denied = 0;
  for (wfusb_device** device = list; *device != nullptr; ++device) {
    if (!is_wrenfield_device(backend, *device)) continue;
    wfusb_handle* handle = nullptr;
    const int opened = backend->open(*device, &handle);
    // Devices that do open are closed again straight away; only access errors are counted.
    if (opened == WFUSB_SUCCESS && handle != nullptr) backend->close(handle);
    // The count stops at 255 so the uint8_t return does not wrap.
    if (opened == WFUSB_ERROR_ACCESS && denied < UINT8_MAX) ++denied;
  }
  backend->free_device_list(list);
  return denied;
}
