#pragma once
// Reboot and power-off, started by name (PATH) with fork and exec.
namespace Vaduzided::Power {

// 0 when "reboot" was started (its exit status is not examined), else the
// errno of the failure to start it.
int reboot();
// The same with "poweroff".
int shutdown();

} // namespace Vaduzided::Power
