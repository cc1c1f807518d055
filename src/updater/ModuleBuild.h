// The build a module runs, asked through its link.
#pragma once

#include <cstdint>

namespace Quorvant::Wrenfield {
class Module;
}

// 0 when the module does not answer the query.
uint32_t _module_build(Quorvant::Wrenfield::Module& module);
