// Four 32-bit words that identify a processor, read through its boot ROM;
// the update server maps them to the module's serial number and build.
#pragma once

#include <array>

using Fingerprint = std::array<unsigned int, 4>;
