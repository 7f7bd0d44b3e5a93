#pragma once
// The decoded contracts of the card image and the local time, as the rules
// and the sale read them; for the card library's own units.
#include "calypso/CardAccess.h"
#include "calypso/Rules.h"
#include "calypso/Utils.h"

#include <cstdint>

// Types of the entries of a contract's location list (closed by LocEnd).
enum : int { LocZones = 0, LocFareCode = 1, LocPredefined = 9, LocFareRestriction = 11, LocEnd = 15 };

inline int32_t* contract(int pointer)
{
    return g_IsrCard.contracts[pointer];
}

// Counter kinds by the tariff's bits 7..6: 0 none, 1 period, 2 tokens, 3 monetary.
inline int counterKind(int pointer)
{
    return (contract(pointer)[IsrSlot::CtTariff] >> 6) & 3;
}

// The snapshot's time in local seconds.
inline int64_t nowLocal()
{
    return int64_t(g_CalSnapshot.TimeReal) + int64_t(g_CalSnapshot.UtcOffsetHours) * 3600;
}
