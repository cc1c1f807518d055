// The upgrade entity against the module simulator's loader: a stage whose
// reply came after its wait was over does not answer a later stage, although
// PREPARE, SUM and WRITE are all answered with a status reply.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "../common/wfsim_process.h"
#include "../cpp/direct_link.h"
#include "cpp/Module.h"
#include "support/process.h"
#include "updater/UpdaterEntity.h"

namespace {

using Quorvant::Wrenfield::Module;

constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint16_t kBlockSize = 300;

const char* const kConfig = R"({"modules": [{
  "serial": "40F5849A", "model": "IOModule", "address": 6,
  "transports": [{"type": "tcp", "address": "127.0.0.1", "discovery": {"interface": "198.51.100.1"}}],
  "upgrade": {"in_loader": true, "block_size": 300}
}]})";

class UpdaterEntityAgainstWfsim : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = std::make_unique<wftest::Wfsim>(kConfig, dir);
    ASSERT_EQ(module.setConfig(wftest::directLink()), aErrNone);
    ASSERT_EQ(module.connect(TCPIP, kSerial), aErrNone);
    entity.init(&module, 0, true, false);
  }

  // A firmware block: its address, then 30 bytes, one packet's worth and a few.
  std::vector<unsigned char> block() const {
    std::vector<unsigned char> bytes{0x00, 0x00, 0x10, 0x00};
    for (unsigned char i = 0; i < 30; ++i) bytes.push_back(static_cast<unsigned char>(i * 5 + 1));
    return bytes;
  }
  aErr prepare() {
    const std::vector<unsigned char> bytes = block();
    uint16_t size = 0;
    const aErr result = entity.TransferPrepare(bytes.data(), static_cast<unsigned>(bytes.size()), 0, size);
    return result == aErrNone && size != kBlockSize ? aErrUnknown : result;
  }
  aErr transfer() {
    const std::vector<unsigned char> bytes = block();
    return entity.LoaderTransfer(bytes.data(), static_cast<unsigned>(bytes.size()));
  }

  wftest::TempDir dir;
  std::unique_ptr<wftest::Wfsim> sim;
  Module module{0x02};
  UpdaterEntity entity;
};

TEST_F(UpdaterEntityAgainstWfsim, NoStageTakesTheLateStatusOfAnEarlierOne) {
  struct Case {
    const char* name;
    std::function<aErr()> ready;  // answered in time
    std::function<aErr()> late;  // answered after its wait
    std::function<aErr()> next;  // must get its own status
  } const cases[] = {
      // The late status names the block size; the sum's carries the sum.
      {"a block's sum after its late PREPARE", [] { return aErrNone; }, [&] { return prepare(); },
       [&] { return transfer(); }},
      // The late status is WRITE's, shorter than PREPARE's.
      {"PREPARE after a late WRITE", [&] { return prepare() != aErrNone ? aErrUnknown : transfer(); },
       [&] { return entity.FirmwareWrite(30); }, [&] { return prepare(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.ready(), aErrNone);
    ASSERT_EQ(sim->command("delay 1500"), "ok");
    EXPECT_NE(c.late(), aErrNone);
    ASSERT_EQ(sim->command("delay 0"), "ok");
    // wfsim keeps its replies in order, so once INIT is answered the late reply is here too.
    ASSERT_EQ(entity.LoaderInit(), aErrNone);
    EXPECT_EQ(c.next(), aErrNone);
  }
}

}  // namespace
