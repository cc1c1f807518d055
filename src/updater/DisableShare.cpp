/*
 * Sets a module's share configuration to disabled, no fallback and local only; a failed set is
 * reported as module_unreachable and returned.
 */
#include "updater/DisableShare.h"

#include "cpp/Module.h"
#include "updater/UpdaterDisplayInterface.h"

aErr _disableShare(Quorvant::Wrenfield::Module& module, UpdaterDisplayInterface& display) {
  Quorvant::Wrenfield::aShareConfig config;
  config.enabled = 0;
  config.fallback = 0;
  config.localOnly = 1;
  const aErr err = module.setConfig(config);
  if (err != aErrNone) display.failure("module_unreachable", "Failed to SET network configuration");
  return err;
}
