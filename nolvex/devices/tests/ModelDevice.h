#pragma once
// The RC663 register model as the platform's contactless device.
#include "terminal-rig/Rc663Device.h"

namespace rigtest {

using ModelDevice = sim::Rc663Device;

} // namespace rigtest
