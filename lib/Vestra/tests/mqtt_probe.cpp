/*
 * Queues what the broker delivers so that a test thread can search it by exact topic, and
 * publishes on the test's behalf. Messages enter on the library's thread through message_arrived
 * and leave through waitFor, which removes the one it returns; m_mutex guards the queue, the
 * recorded filters and the lost flag. Because the session is clean, the filters are kept here for
 * connected to subscribe again after a loss. The free functions at the end judge a status payload
 * and poll a service with publish and waitFor.
 */
#include "mqtt_probe.h"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <utility>

#include "PahoCallbacks.h"
#include "PahoWait.h"
#include "TimeFactor.h"

MqttProbe::MqttProbe(const std::string& url, const std::string& clientId) : m_client(url, clientId)
{
    PahoCallbacks::attach(m_client, *this);
    mqtt::connect_options options;
    options.set_clean_session(true);
    options.set_automatic_reconnect(std::chrono::milliseconds(100), std::chrono::milliseconds(500));
    testsupport::settle(m_client.connect(options), "the probe's connect");
}

MqttProbe::~MqttProbe()
{
    testsupport::disconnectQuietly(m_client);
}

void MqttProbe::subscribe(const std::string& filter, int qos)
{
    {
        // Recorded before the request goes out, so a reconnect in between already finds the
        // filter. The lock ends before settle waits, because the callbacks take it on the
        // library's thread.
        std::lock_guard lock(m_mutex);
        m_filters.emplace_back(filter, qos);
    }
    testsupport::settle(m_client.subscribe(filter, qos), "subscribe " + filter);
}

bool MqttProbe::publish(const std::string& topic, const std::string& payload, int qos, bool retained)
{
    try {
        const auto token = m_client.publish(topic, payload.data(), payload.size(), qos, retained);
        // False means only that completion did not come in time; nothing withdraws the message, so
        // it may still be delivered.
        const bool done = token->wait_for(testsupport::scaled(testsupport::PahoStepLimit));
        testsupport::afterCompletion(*token);
        return done;
    } catch (const mqtt::exception&) {
        return false;
    }
}

bool MqttProbe::send(const std::string& topic, const std::string& payload)
{
    try {
        // Waited for, so the library's completion comes before our token goes.
        const mqtt::delivery_token_ptr token = m_client.publish(topic, payload.data(), payload.size(), 0, false);
        const bool done = token->wait_for(testsupport::scaled(testsupport::PahoStepLimit));
        testsupport::afterCompletion(*token);
        return done;
    } catch (const mqtt::exception&) {
        return false;
    }
}

void MqttProbe::connection_lost(const std::string&)
{
    std::lock_guard lock(m_mutex);
    m_lost = true;
}

void MqttProbe::connected(const std::string&)
{
    std::vector<std::pair<std::string, int>> filters;
    {
        std::lock_guard lock(m_mutex);
        if (!std::exchange(m_lost, false))
            return;
        // Copied so that the library is not called with m_mutex held. The tokens below are not
        // waited for, since this is itself a library callback.
        filters = m_filters;
    }
    for (const auto& [filter, qos] : filters)
        m_client.subscribe(filter, qos);
}

std::optional<ProbeMessage> MqttProbe::waitFor(const std::string& topic, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    std::optional<ProbeMessage> found;
    // The predicate runs before the first wait, so a message already queued is taken at once, the
    // oldest of its topic first.
    m_arrived.wait_for(lock, testsupport::scaled(timeout), [&] {
        for (auto it = m_messages.begin(); it != m_messages.end(); ++it) {
            if (it->topic == topic) {
                found = *it;
                m_messages.erase(it);
                return true;
            }
        }
        return false;
    });
    return found;
}

bool MqttProbe::quietOn(const std::string& topic, std::chrono::milliseconds time)
{
    // A message queued earlier counts too, and the one that breaks the quiet is removed.
    return !waitFor(topic, time).has_value();
}

void MqttProbe::clear()
{
    std::lock_guard lock(m_mutex);
    m_messages.clear();
}

void MqttProbe::message_arrived(mqtt::const_message_ptr msg)
{
    ProbeMessage message{msg->get_topic(), msg->get_payload_str(), msg->get_qos(), msg->is_retained()};
    // Called without m_mutex held, and before the move below empties the message.
    if (onMessage)
        onMessage(message);
    std::lock_guard lock(m_mutex);
    m_messages.push_back(std::move(message));
    m_arrived.notify_all();
}

bool isGoneStatus(const std::string& payload)
{
    // Malformed text parses to a discarded value instead of throwing, and so is not "gone". Nor is
    // {}, where the missing key defaults to true; {"service":false} is.
    const nlohmann::json status = nlohmann::json::parse(payload, nullptr, false);
    return status.is_object() && status.value("service", true) == false;
}

bool answersStatusWithin(MqttProbe& probe, const std::string& base, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + testsupport::scaled(limit);
    // Asks at least once, even with a limit of zero. A "gone" status is taken off the queue and
    // the next round asks again.
    do {
        probe.publish(base + "/status/get", "", 1);
        if (const auto status = probe.waitFor(base + "/status", std::chrono::milliseconds(500));
            status && !isGoneStatus(status->payload))
            return true;
    } while (std::chrono::steady_clock::now() < end);
    return false;
}
