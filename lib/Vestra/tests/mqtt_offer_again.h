#pragma once
// Sets the wait of the outbox's memory of a retained publication given up
// for the outboxes made while it lives (a test's clients), and puts the
// default back after.
#include <chrono>

#include "MQTTOutbox.h"

class OfferAgainAfter {
public:
    explicit OfferAgainAfter(std::chrono::milliseconds wait) { MQTTOutbox::setDefaultOfferAgainAfter(wait); }
    ~OfferAgainAfter() { MQTTOutbox::setDefaultOfferAgainAfter(MQTTOutbox::DefaultOfferAgainAfter); }
    OfferAgainAfter(const OfferAgainAfter&) = delete;
    OfferAgainAfter& operator=(const OfferAgainAfter&) = delete;
};
