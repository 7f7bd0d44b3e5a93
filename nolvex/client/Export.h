#pragma once
// Nolvex builds hidden by default; only the nfc classes are exported.
#define NOLVEX_EXPORT __attribute__((visibility("default")))
