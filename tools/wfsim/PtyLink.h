// The stable name under which a simulated terminal is offered: a symbolic
// link to the pseudo-terminal's slave, made when the terminal opens.
#pragma once

#include <string>

namespace wfsim {

// Points linkPath at ptyPath. Only a symlink already there (ours, from an
// earlier run or terminal) is replaced; anything else is refused with an
// exception, so a configuration can never make the simulator delete a file.
void linkPtyPath(const std::string& ptyPath, const std::string& linkPath);

}  // namespace wfsim
