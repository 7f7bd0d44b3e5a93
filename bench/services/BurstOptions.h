#pragma once
// Client options of the services benchmark's own clients: room for the
// requests or replies of a whole burst (Paho queues 100 by default).
#include <mqtt/async_client.h>

inline mqtt::create_options burstOptions()
{
    mqtt::create_options options;
    options.set_max_buffered_messages(4000);
    return options;
}
