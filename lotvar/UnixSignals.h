#pragma once
// Termination signals end the event loop. The handler only writes the signal
// number into a pipe; the main thread reads it, prints the two lines and
// quits, so nothing unsafe runs in signal context.
#include <initializer_list>

// Needs the application object; call once.
void catchUnixSignals(std::initializer_list<int> numbers);
