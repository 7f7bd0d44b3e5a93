#pragma once
// The session signatures that the simulated Calypso card and SAM agree on.
// Real cards and SAMs use the Calypso session algorithms; the two models only
// need to agree with each other, so both sign with HMAC-SHA-256 over a key
// diversified from the key's secret, KIF, KVC and the card's serial number.
#include "common/SimCard.h"

#include <string>

namespace sim::calypso {

Bytes sessionKey(const std::string& secret, uint8_t kif, uint8_t kvc, const Bytes& serial4);
// The first `length` bytes of HMAC-SHA-256(key, label || message).
Bytes sign(const Bytes& key, char label, const Bytes& message, size_t length);

// The key of each key index of OPEN SECURE SESSION (1 issuer, 2 load, 3 debit).
uint8_t kifOfIndex(int index);

} // namespace sim::calypso
