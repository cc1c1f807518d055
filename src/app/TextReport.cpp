// The listings that people read; failures were already shown by the flows.
#include "app/BuildListing.h"
#include "app/CommandReport.h"
#include "app/DeviceListing.h"
#include "app/FingerprintLine.h"

namespace {

// Hands each listing to the shared _display_ helpers. The download, update and command_done calls
// print nothing, because the flows have already shown their outcome. builds ignores the stored
// flag, so local and server lists look the same. finish passes the status through unchanged.
class TextReport final : public CommandReport {
 public:
  explicit TextReport(UpdaterDisplayInterface& runDisplay) : display(runDisplay) {}

  void devices(const std::vector<DeviceInfo>& found, uint32_t linkType) override {
    _display_device_list(display, found, linkType);
  }
  void builds(const std::map<std::string, std::string>& found, unsigned int serial, bool) override {
    _display_builds(display, found, serial);
  }
  void download(unsigned int, unsigned int, const std::string&) override {}
  void fingerprint(const Fingerprint& words) override { _display_fingerprint(display, words); }
  void token(unsigned int, const std::string& text) override { _display_jwt(display, text); }
  void update(const UpdateOutcome&) override {}
  void command_done(bool, const char*, const char*) override {}
  int finish(int status) override { return status; }

 private:
  UpdaterDisplayInterface& display;
};

}  // namespace

// The text counterpart of MakeJsonReport; main picks one of the two depending on whether --json
// was given.
std::unique_ptr<CommandReport> MakeTextReport(UpdaterDisplayInterface& display) {
  return std::make_unique<TextReport>(display);
}
