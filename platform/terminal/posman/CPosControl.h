#pragma once
// Terminal management. A restart is recorded and answered from the platform
// setting "rebootAccepted" (default true); the host is never restarted.
namespace posman {

class CPosControl {
public:
    bool reboot();
};

} // namespace posman
