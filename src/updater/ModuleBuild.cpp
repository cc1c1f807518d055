/*
 * Asks the module for its build, giving 0 when the query fails.
 */
#include "updater/ModuleBuild.h"

#include "cpp/Module.h"

uint32_t _module_build(Quorvant::Wrenfield::Module& module) {
  uint32_t build = 0;
  return module.getBuild(&build) == aErrNone ? build : 0;
}
