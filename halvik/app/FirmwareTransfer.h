#pragma once
// Sends a firmware package to the reader over the reader's own serial line
// with ZMODEM, announced with "rz" and a carriage return. The descriptor is
// blocking for the transfer and non-blocking again afterwards, so the reader
// core's reads behave as before.

// 0 when the transfer completed, 1 when it ended with errors, 128 when the
// sender failed.
int HalvikTransferFile(int fd, const char* path, int length);

// Read time-out of the transfer in seconds (60).
extern int g_HalvikTransferTimeout;
