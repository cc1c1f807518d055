#include "updater/ModuleBuild.h"

#include "common/aByteOrder.h"
#include "cpp/Module.h"

namespace {
constexpr uint8_t kCmdModuleInfo = 0x49;
constexpr uint8_t kInfoBuild = 0xFF;
constexpr uint8_t kBuildReplyLength = 6;  // command, selector and the 32-bit build
}  // namespace

uint32_t _module_build(Quorvant::Wrenfield::Module& module) {
  auto* link = module.getLink();
  if (link == nullptr) return 0;
  const uint8_t query[] = {kInfoBuild};
  if (link->sendPacket(module.getModuleAddress(), kCmdModuleInfo, sizeof query, query) != aErrNone) return 0;
  uint8_t match[] = {kCmdModuleInfo, kInfoBuild};
  uint8_t length = sizeof match;
  uint8_t reply[32] = {};
  if (link->receivePacket(module.getModuleAddress(), match, &length, reply) != aErrNone ||
      length != kBuildReplyLength)
    return 0;
  return aByteOrder_GetBE32(reply + 2);
}
