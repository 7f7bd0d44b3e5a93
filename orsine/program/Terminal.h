#pragma once
// What the program needs of the terminal it runs on before the serial line
// and the reader open. On the payment terminal there is nothing to do;
// orsine-sim installs its simulated terminal here.
#include <string>

namespace Terminal {

// False with the reason when the terminal cannot be brought up.
bool start(std::string& error);

} // namespace Terminal
