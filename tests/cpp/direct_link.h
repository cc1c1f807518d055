// The link configuration of tests that talk to a simulated module themselves.
#pragma once

#include "cpp/Link.h"

namespace wftest {

// A link of the test's own: neither shared through a link server nor falling
// back to one, so what the test sees is what its link did.
inline Quorvant::Wrenfield::aShareConfig directLink() {
  Quorvant::Wrenfield::aShareConfig config;
  config.enabled = 0;
  config.fallback = 0;
  return config;
}

}  // namespace wftest
