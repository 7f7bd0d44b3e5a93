// Connection states, errors, signal order and the will, against mosquitto
// and scripted peers.
#include <gtest/gtest.h>

#include <QTimer>

#include <csignal>
#include <memory>
#include <spawn.h>
#include <sys/wait.h>

#include "Arrivals.h"
#include "FreePort.h"
#include "MQTTOutbox.h"
#include "Subscriber.h"
#include "mqtt_cut_proxy.h"
#include "mqtt_offer_again.h"
#include "mqtt_stand_in_broker.h"
#include "qtmqtt_fixture.h"

using namespace qtmqtt;
using namespace qtmqtt::test;
using testsupport::firstArrivals;
using testsupport::joined;
using testsupport::Mosquitto;
using testsupport::numbered;
using Lines = std::vector<std::string>;

namespace {

const QByteArray kWill = "{\"service\": false}";

void setWill(Client& client, const QString& id, const QString& topic)
{
    client.setClientId(id);
    client.setWillTopic(topic);
    client.setWillMessage(kWill);
    client.setWillQoS(2);
    client.setWillRetain(true);
}

// Lets queued events run for a while; for checks that nothing more comes.
void settle(int ms = 300)
{
    waitUntil([] { return false; }, ms);
}

} // namespace

TEST(QtMqttConnection, ConnectsWithItsSettingsAndSignalsConnectingThenConnected)
{
    Mosquitto broker;
    Client client;
    setWill(client, "qt-settings", "svc/status");
    SignalLog log(client);
    EXPECT_EQ(client.protocolVersion(), 4);

    startConnect(client, broker.port());
    EXPECT_EQ(client.state(), Client::Connecting);
    ASSERT_TRUE(log.waitFor("connected")) << log.joined();
    EXPECT_EQ(log.lines(), (Lines{"state Connecting", "state Connected", "connected"}));
    EXPECT_EQ(client.error(), Client::NoError);

    ASSERT_TRUE(waitForLog(broker, "as qt-settings (p2, c1, k60)."));
    const std::string brokerLog = broker.log();
    const size_t will = brokerLog.find("Will message specified (18 bytes) (r1, q2).");
    ASSERT_NE(will, std::string::npos) << brokerLog;
    EXPECT_NE(brokerLog.find(": \tsvc/status", will), std::string::npos) << brokerLog;

    // A second connectToHost while connected changes nothing.
    client.connectToHost();
    settle(100);
    EXPECT_EQ(log.lines().size(), 3u);
}

TEST(QtMqttConnection, DefaultClientIdIsRandomAndOf23Characters)
{
    Client a, b;
    EXPECT_EQ(a.clientId().size(), 23);
    EXPECT_NE(a.clientId(), b.clientId());
    for (QChar c : a.clientId())
        EXPECT_TRUE(c.isLetterOrNumber()) << a.clientId().toStdString();
}

// The broker publishes the will when the connection ends without DISCONNECT:
// on abortConnection and on destroying a connected client, not on
// disconnectFromHost.
TEST(QtMqttConnection, WillFollowsAbortAndDestructionButNotDisconnect)
{
    Mosquitto broker;
    auto aborted = std::make_unique<Client>();
    auto destroyed = std::make_unique<Client>();
    auto orderly = std::make_unique<Client>();
    setWill(*aborted, "qt-abort", "will/abort");
    setWill(*destroyed, "qt-destroy", "will/destroy");
    setWill(*orderly, "qt-orderly", "will/orderly");
    ASSERT_TRUE(connectTo(*aborted, broker));
    ASSERT_TRUE(connectTo(*destroyed, broker));
    ASSERT_TRUE(connectTo(*orderly, broker));

    SignalLog log(*aborted);
    aborted->abortConnection();
    // At once, not later from the event loop.
    EXPECT_EQ(log.lines(), (Lines{"state Disconnected", "disconnected", "error TransportInvalid"}));
    EXPECT_EQ(aborted->state(), Client::Disconnected);
    destroyed.reset();
    orderly->disconnectFromHost();
    EXPECT_EQ(orderly->state(), Client::Disconnected);
    EXPECT_EQ(orderly->error(), Client::NoError);

    EXPECT_TRUE(waitForLog(broker, "Client qt-abort closed its connection."));
    EXPECT_TRUE(waitForLog(broker, "Client qt-destroy closed its connection."));
    EXPECT_TRUE(waitForLog(broker, "Client qt-orderly disconnected."));
    EXPECT_EQ(retainedOn(broker, "will/#", 2),
              "1 2 will/abort {\"service\": false}\n1 2 will/destroy {\"service\": false}\n");
}

// An owner that leaves a broker in order publishes the will itself, as the
// connection's last publication: a status made after it (by a handler, or
// answering a request) does not follow it to that broker, and the will has
// gone out once nothing is pending. What was held goes out on the next
// connection, ahead of what is made there.
TEST(QtMqttConnection, TheWillPublishedOnLeavingIsTheConnectionsLastPublication)
{
    Mosquitto left;
    Mosquitto next;
    Client client;
    setWill(client, "qt-leaving", "leaving/status");
    ASSERT_TRUE(connectTo(client, left));
    const TopicName status(QString("leaving/status"));
    const QByteArray running = "{\"service\": true}";
    ASSERT_GT(client.publish(status, running, 2, true), 0);
    ASSERT_GT(client.publishWill(), 0);
    EXPECT_GT(client.publish(status, running, 2, true), 0);
    EXPECT_EQ(client.publish(TopicName(QString("leaving/config")), "{}", 0, true), 0);
    ASSERT_TRUE(waitUntil([&] { return client.publicationsPending() == 0; }));
    client.disconnectFromHost();
    ASSERT_TRUE(waitForLog(left, "Client qt-leaving disconnected."));
    EXPECT_EQ(retainedOn(left, "leaving/#", 2), "1 2 leaving/status {\"service\": false}\n");

    SignalLog log(client);
    startConnect(client, next.port());
    ASSERT_TRUE(log.waitFor("connected")) << log.joined();
    EXPECT_EQ(client.publish(TopicName(QString("leaving/config")), "{\"made\": \"then\"}", 0, true), 0);
    const std::string expected =
        "1 0 leaving/config {\"made\": \"then\"}\n1 2 leaving/status {\"service\": true}\n";
    std::string held;
    EXPECT_TRUE(waitUntil([&] { return (held = retainedOn(next, "leaving/#", 2)) == expected; })) << held;
}

TEST(QtMqttConnection, WillFollowsKillOfTheHoldingProcess)
{
    Mosquitto broker;
    const std::string port = std::to_string(broker.port());
    const char* argv[] = {QTMQTT_WILL_PEER, "127.0.0.1", port.c_str(), "qt-killed", "peer/status", nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, QTMQTT_WILL_PEER, nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    const bool up = waitForLog(broker, "Sending CONNACK to qt-killed (0, 0)");
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ASSERT_TRUE(up) << broker.log();
    EXPECT_EQ(retainedOn(broker, "peer/#"), "1 2 peer/status {\"service\": false}\n");
}

// Two clients of one process to one broker: cutting one leaves the other.
TEST(QtMqttConnection, AbortCutsOnlyItsOwnConnection)
{
    Mosquitto broker;
    Client first, second;
    setWill(first, "qt-first", "two/first");
    setWill(second, "qt-second", "two/second");
    ASSERT_TRUE(connectTo(first, broker));
    ASSERT_TRUE(connectTo(second, broker));
    second.abortConnection();
    ASSERT_TRUE(waitForLog(broker, "Client qt-second closed its connection."));
    EXPECT_EQ(retainedOn(broker, "two/#", 1), "1 2 two/second {\"service\": false}\n");
    EXPECT_EQ(first.state(), Client::Connected);
    EXPECT_GT(first.publish(QString("two/alive"), "1", 1), 0);
    EXPECT_TRUE(waitForLog(broker, "Received PUBLISH from qt-first"));
}

// The sockets are learnt from Paho's trace, which is on only while a client
// waits for its CONNECT: clients connecting at once, one failing meanwhile,
// and one connecting after the others are all found and can all be cut.
TEST(QtMqttConnection, AbortCutsClientsConnectingTogetherAndAfterwards)
{
    Mosquitto broker;
    Client first, second, refused, late;
    setWill(first, "qt-together-1", "together/1");
    setWill(second, "qt-together-2", "together/2");
    setWill(late, "qt-late", "together/late");
    SignalLog refusedLog(refused);
    startConnect(refused, testsupport::freeLoopbackPort());
    startConnect(first, broker.port());
    startConnect(second, broker.port());
    ASSERT_TRUE(waitUntil([&] { return first.state() == Client::Connected && second.state() == Client::Connected; }));
    ASSERT_TRUE(refusedLog.waitFor("error TransportInvalid")) << refusedLog.joined();
    ASSERT_TRUE(connectTo(late, broker));
    for (Client* client : {&first, &second, &late})
        client->abortConnection();
    for (const char* id : {"qt-together-1", "qt-together-2", "qt-late"})
        EXPECT_TRUE(waitForLog(broker, std::string("Client ") + id + " closed its connection.")) << id;
    EXPECT_EQ(retainedOn(broker, "together/#", 3),
              "1 2 together/1 {\"service\": false}\n1 2 together/2 {\"service\": false}\n"
              "1 2 together/late {\"service\": false}\n");
}

TEST(QtMqttConnection, RefusedPortGivesTransportInvalidEachTime)
{
    Client client;
    SignalLog log(client);
    client.setHostname("127.0.0.1");
    const uint16_t port = testsupport::freeLoopbackPort();
    client.setPort(port);
    const Lines failed = {"state Connecting", "state Disconnected", "disconnected", "error TransportInvalid"};
    for (int attempt = 0; attempt < 2; ++attempt) {
        log.clear();
        client.connectToHost();
        EXPECT_EQ(client.error(), Client::NoError);
        ASSERT_TRUE(log.waitFor("error TransportInvalid")) << log.joined();
        EXPECT_EQ(log.lines(), failed);
        EXPECT_EQ(client.error(), Client::TransportInvalid);
        // The cause and the broker are named, not the library's code alone.
        EXPECT_EQ(client.errorText().toStdString(), "connection refused by 127.0.0.1:" + std::to_string(port));
    }
}

TEST(QtMqttConnection, ConnackRefusalsMapToTheirErrors)
{
    const std::pair<int, const char*> cases[] = {
        {1, "InvalidProtocolVersion"}, {2, "IdRejected"}, {3, "ServerUnavailable"},
        {4, "BadUsernameOrPassword"},  {5, "NotAuthorized"},
    };
    for (const auto& [code, error] : cases) {
        ScriptedPeer peer({"connack", std::to_string(code)});
        Client client;
        SignalLog log(client);
        startConnect(client, peer.port());
        ASSERT_TRUE(log.waitFor(std::string("error ") + error)) << code << ": " << log.joined();
        EXPECT_EQ(log.lines(), (Lines{"state Connecting", "state Disconnected", "disconnected",
                                      std::string("error ") + error}))
            << code;
        EXPECT_EQ(static_cast<int>(client.error()), code);
        EXPECT_TRUE(client.errorText().startsWith("refused by the broker at tcp://127.0.0.1:")) << code;
    }
}

// A broker that keeps the connection (it answers pings) but acknowledges no
// publication, as mosquitto does once its queue towards the client is full:
// after the deadline the connection ends as a lost one, so that the owner
// connects again, and the peer sees it closed.
TEST(QtMqttConnection, ABrokerThatAcknowledgesNothingEndsTheConnection)
{
    ScriptedPeer peer({"connack", "0"});
    Client client;
    client.setAcknowledgementDeadline(500);
    SignalLog log(client);
    startConnect(client, peer.port());
    ASSERT_TRUE(log.waitFor("connected")) << log.joined();
    EXPECT_GT(client.publish(TopicName(QStringLiteral("stall/a")), "unacknowledged", 1), 0);
    ASSERT_TRUE(log.waitFor("error TransportInvalid")) << log.joined();
    EXPECT_EQ(client.state(), Client::Disconnected);
    EXPECT_TRUE(client.errorText().contains("stalled")) << client.errorText().toStdString();
    EXPECT_TRUE(peer.waitLine("closed"));
}

namespace {

Lines all(const std::vector<Lines>& connections)
{
    Lines out;
    for (const Lines& payloads : connections)
        out.insert(out.end(), payloads.begin(), payloads.end());
    return out;
}

// A client on the peer whose owner connects again after every loss, as the
// services do; true once it is connected the first time.
bool connectAgainAndAgain(Client& client, quint16 port)
{
    QObject::connect(&client, &Client::disconnected, &client,
                     [&client] { QTimer::singleShot(100, &client, [&client] { client.connectToHost(); }); });
    startConnect(client, port);
    return waitUntil([&] { return client.state() == Client::Connected; });
}

// A broker taking no packet past bytes (mosquitto's max_packet_size).
Mosquitto::Options limitedTo(int bytes)
{
    Mosquitto::Options options;
    options.maxPacketSize = bytes;
    return options;
}

// Records what the client's publicationGivenUp tells, "<topic> <bytes>" each.
void recordGivenUp(Client& client, Lines& told)
{
    QObject::connect(&client, &Client::publicationGivenUp, &client, [&told](const QString& topic, quint64 bytes) {
        told.push_back(topic.toStdString() + " " + std::to_string(bytes));
    });
}

} // namespace

// A broker whose acknowledgements are lost (mosquitto drops every packet for
// a client whose queue towards it is full, acknowledgements included) holds
// the client's whole window on an open connection. After the deadline the
// connection ends, and on the owner's next one what the broker never
// acknowledged receiving goes out again, in order, then what waited: every
// publication arrives, at QoS 2 exactly once (the broker delivers nothing
// before the exchange is complete, so without that those would be lost).
TEST(QtMqttConnection, PublicationsWhoseAcknowledgementsTheBrokerDropsArriveOnTheNextConnection)
{
    constexpr int total = 100;
    for (const int qos : {1, 2}) {
        SCOPED_TRACE("QoS " + std::to_string(qos));
        ScriptedPeer peer({"dropping"});
        Client client;
        client.setAcknowledgementDeadline(1000);
        ASSERT_TRUE(connectAgainAndAgain(client, peer.port()));
        for (int n = 0; n < total; ++n)
            ASSERT_GT(client.publish(TopicName(QStringLiteral("acks/a")), QByteArray::number(n), quint8(qos)), 0) << n;

        const auto delivered = [](const Lines& lines) { return all(byConnection(lines, "deliver ")); };
        EXPECT_TRUE(peer.waitLines(
            [&](const Lines& lines) { return firstArrivals(delivered(lines)).size() >= size_t(total); }, 60000))
            << firstArrivals(delivered(peer.lines())).size() << " of " << total << " arrived";
        peer.waitLines([](const Lines&) { return false; }, 200);  // nothing more comes
        const Lines arrived = delivered(peer.lines());
        EXPECT_EQ(firstArrivals(arrived), numbered(total)) << joined(arrived);
        if (qos == 2) {
            EXPECT_EQ(arrived, numbered(total)) << joined(arrived);
        }
        EXPECT_GE(byConnection(peer.lines(), "publish ").size(), 2u) << "the connection was not made again";
    }
}

// Publications Paho held when a connection ended go out again in the order
// they were made, ahead of newer ones, after any number of drops with
// acknowledgements between them (the support library's rule, over the same
// stand-in broker); a QoS 2 one counts as delivered only at PUBCOMP.
TEST(QtMqttConnection, AfterEveryDropWhatTheBrokerHasNotAcknowledgedGoesOutAgainInOrder)
{
    constexpr int total = 30;
    for (const auto& [name, script] : StandInBroker::dropScripts()) {
        for (const int qos : {1, 2}) {
            SCOPED_TRACE(name + ", QoS " + std::to_string(qos));
            StandInBroker broker(script);
            Client client;
            ASSERT_TRUE(connectAgainAndAgain(client, broker.port()));
            for (const std::string& payload : numbered(total))
                ASSERT_GT(client.publish(TopicName(QStringLiteral("again/a")), QByteArray::fromStdString(payload),
                                         quint8(qos)),
                          0)
                    << payload;
            EXPECT_TRUE(waitUntil([&] { return broker.completed().size() >= size_t(total); }, 30000))
                << broker.completed().size() << " of " << total << " completed";
            settle(200);  // nothing more comes
            EXPECT_EQ(broker.misdeeds(total, qos), "");
            EXPECT_EQ(broker.connections().size(), script.size() + 1);
        }
    }
}

// The connection is cut between the broker's PUBREC and its PUBCOMP, before
// our PUBREL reached it: the publication arrives on the next connection.
TEST(QtMqttConnection, AQoS2PublicationWhoseExchangeWasCutArrivesOnTheNextConnection)
{
    StandInBroker broker({{0, 1, 1}});
    Client client;
    ASSERT_TRUE(connectAgainAndAgain(client, broker.port()));
    ASSERT_GT(client.publish(TopicName(QStringLiteral("again/a")), "cut", 2), 0);
    EXPECT_TRUE(waitUntil([&] { return !broker.delivered().empty(); }))
        << broker.connections().size() << " connection(s)";
    EXPECT_EQ(broker.delivered(), Lines{"cut"});
}

// A reply goes back only to the broker its request came in on, where its
// caller is: one the first broker never acknowledged waits for the next
// connection and, that one being to another broker, is dropped there and
// counted; a publication for any broker goes out on it.
TEST(QtMqttConnection, AReplyForAnotherBrokersCallerIsDroppedWhenTheNextConnectionComesUp)
{
    Mosquitto first;
    Mosquitto second;
    Client client;
    client.setClientId(QStringLiteral("qt-elsewhere"));
    quint64 elsewhere = 0;
    QObject::connect(&client, &Client::publicationsElsewhere, [&](quint64 count) { elsewhere += count; });
    ASSERT_TRUE(connectTo(client, first));
    first.hold();  // acknowledges nothing from here on
    ASSERT_GT(client.publish(TopicName(QStringLiteral("replies/a")), "for-first", 1, false, client.brokerTag()), 0);
    ASSERT_GT(client.publish(TopicName(QStringLiteral("events/a")), "for-any", 1), 0);
    client.abortConnection();
    first.resume();

    testsupport::Subscriber onSecond(second, {"#"});
    ASSERT_TRUE(connectTo(client, second));
    // In order on one connection: the reply would have come first.
    EXPECT_TRUE(onSecond.waitFor(testsupport::on("events/a", {"for-any"}), std::chrono::seconds(20)).has_value());
    EXPECT_FALSE(onSecond.waitFor(testsupport::on("replies/a"), std::chrono::milliseconds(0)).has_value())
        << "a reply for the first broker's caller went out on the second";
    EXPECT_EQ(elsewhere, 1u);
}

// A publication larger than a slow link carries within the deadline keeps
// the connection it started on: its bytes keep moving (the same rule as the
// support library's broker link).
TEST(QtMqttConnection, ALargePublicationOnASlowLinkKeepsItsConnection)
{
    Mosquitto broker;
    CutProxy slowLink(broker.port(), 40000);
    Client client;
    client.setClientId(QStringLiteral("qt-slow"));
    SignalLog log(client);
    startConnect(client, slowLink.port());
    ASSERT_TRUE(log.waitFor("connected")) << log.joined();

    // 1 MiB at 40 kB/s: some 26 s, well past the default deadline of 10 s.
    EXPECT_GT(client.publish(TopicName(QStringLiteral("slow/a")), QByteArray(1 << 20, 'x'), 1), 0);
    EXPECT_TRUE(waitForLog(broker, "Received PUBLISH from qt-slow", 120000)) << log.joined();
    EXPECT_EQ(client.state(), Client::Connected) << client.errorText().toStdString();
    EXPECT_EQ(slowLink.accepted(), 1);
}

// A hop that takes the bytes at once and forwards them slowly (a tunnel, a
// relay) shows no progress once it took them. Each connection the owner
// makes again for the same publication gives it twice as long (10 s, 20 s,
// 40 s for some 26 s of forwarding): it arrives after a bounded number of
// connections instead of being cut and sent again for ever.
TEST(QtMqttConnection, ALargePublicationThroughABufferingHopArrivesAfterFewConnections)
{
    Mosquitto broker;
    CutProxy relay(broker.port(), 40000, CutProxy::Pace::Forwarding);
    Client client;
    client.setClientId(QStringLiteral("qt-relayed"));
    ASSERT_TRUE(connectAgainAndAgain(client, relay.port()));

    EXPECT_GT(client.publish(TopicName(QStringLiteral("relayed/a")), QByteArray(1 << 20, 'x'), 1), 0);
    const std::string arrived = "Received PUBLISH from qt-relayed";
    // Arrived, or a fourth connection: the rule loops.
    EXPECT_TRUE(waitUntil([&] { return broker.log().find(arrived) != std::string::npos || relay.accepted() > 3; },
                          100000));
    EXPECT_NE(broker.log().find(arrived), std::string::npos) << "not arrived after " << relay.accepted() << " connection(s)";
    EXPECT_LE(relay.accepted(), 3);
}

// A broker that takes no packet past its size limit ends the connection of
// a client that sends one (mosquitto: "disconnected due to oversize
// packet"). A reply over the limit, between a retained status before it and
// a new one after it, costs a bounded number of connections: it is given up,
// counted and told with its topic and size once a connection is up again,
// and what was made after it arrives in order; the broker keeps the new
// status.
TEST(QtMqttConnection, APublicationTheBrokerWillNotTakeIsGivenUpAndWhatFollowsArrives)
{
    Mosquitto broker(limitedTo(65536));
    testsupport::Subscriber subscriber(broker, {"big/#"});
    Client client;
    client.setClientId(QStringLiteral("qt-big"));
    int connections = 0;
    QObject::connect(&client, &Client::connected, &client, [&] { ++connections; });
    Lines told;
    recordGivenUp(client, told);
    ASSERT_TRUE(connectAgainAndAgain(client, broker.port()));
    const QByteArray large(100 * 1024, 'x');
    const TopicName status(QStringLiteral("big/status"));
    const TopicName reply(QStringLiteral("big/reply"));
    ASSERT_GT(client.publish(status, "s1", 1, true), 0);
    ASSERT_GT(client.publish(reply, large, 1), 0);
    ASSERT_GT(client.publish(status, "s2", 1, true), 0);
    ASSERT_GT(client.publish(reply, "r2", 1), 0);
    const auto payloads = [&] {
        Lines out;
        for (const auto& message : subscriber.messages())
            out.push_back(message.payload);
        return out;
    };
    EXPECT_TRUE(waitUntil([&] { return !payloads().empty() && payloads().back() == "r2"; }, 60000))
        << connections << " connection(s), " << client.publicationsPending() << " pending";
    settle(1000);  // nothing more comes
    const Lines arrived = payloads();
    EXPECT_EQ(firstArrivals(arrived), (Lines{"s1", "s2", "r2"})) << joined(arrived);
    EXPECT_EQ(arrived.back(), "r2");
    EXPECT_LE(connections, int(1 + MQTTOutbox::DefaultGiveUpAfter));
    EXPECT_EQ(client.publicationsGivenUp(), 1u);
    EXPECT_EQ(client.publicationsPending(), 0u);
    EXPECT_EQ(told, Lines{"big/reply " + std::to_string(9 + large.size())});
    EXPECT_EQ(client.state(), Client::Connected);
    EXPECT_EQ(broker.subscribe("big/status", 1, 5), "big/status s2\n");
    EXPECT_NE(broker.log().find("oversize packet"), std::string::npos);
}

// A QoS 0 publication has no acknowledgement, but a broker that takes no
// packet past its size limit ends the connection all the same. A retained
// QoS 0 document published at every connection over the limit costs a
// bounded number of connections: it is given up and told with its topic and
// size, its topic is cleared on the broker (an empty retained publication),
// and the connection then stays and carries what is published on it.
TEST(QtMqttConnection, AQoS0PublicationTheBrokerWillNotTakeIsGivenUpAndTheConnectionStays)
{
    Mosquitto broker(limitedTo(4096));
    testsupport::Subscriber subscriber(broker, {"big/#"});
    Client client;
    client.setClientId(QStringLiteral("qt-big-config"));
    const QByteArray large(5000, 'x');
    int connections = 0;
    QObject::connect(&client, &Client::connected, &client, [&] {
        ++connections;
        client.publish(TopicName(QStringLiteral("big/config")), large, 0, true);
    });
    Lines told;
    recordGivenUp(client, told);
    ASSERT_TRUE(connectAgainAndAgain(client, broker.port()));
    // Told once a connection is up again (it may have ended meanwhile).
    ASSERT_TRUE(waitUntil([&] { return !told.empty(); }, 60000)) << connections << " connection(s)";
    ASSERT_TRUE(waitUntil([&] { return client.state() == Client::Connected; }, 20000));
    EXPECT_EQ(client.publish(TopicName(QStringLiteral("big/answer")), "a1", 0), 0);
    EXPECT_TRUE(waitUntil([&] { return subscriber.messages().size() >= 2; }, 20000));
    const int made = connections;
    settle(2000);  // the connection stays
    EXPECT_EQ(connections, made);
    EXPECT_LE(made, int(1 + MQTTOutbox::DefaultGiveUpAfter));
    EXPECT_EQ(client.state(), Client::Connected);
    ASSERT_EQ(subscriber.messages().size(), 2u);
    EXPECT_EQ(subscriber.messages()[0].topic, "big/config");
    EXPECT_EQ(subscriber.messages()[0].payload, "");
    EXPECT_EQ(subscriber.messages()[1].payload, "a1");
    EXPECT_EQ(client.publicationsGivenUp(), 1u);
    EXPECT_EQ(told, Lines{"big/config " + std::to_string(10 + large.size())});
}

// A report of a publication given up is told once a connection can carry
// it. An owner that ends that connection on hearing it is up (a move does)
// before the report was told gets the report on the next one, not never.
TEST(QtMqttConnection, AReportNotToldBeforeTheConnectionWentIsToldOnTheNext)
{
    Mosquitto broker(limitedTo(4096));
    Client client;
    client.setClientId(QStringLiteral("qt-told"));
    Lines told;
    recordGivenUp(client, told);
    bool left = false;
    QObject::connect(&client, &Client::connected, &client, [&] {
        if (!left && client.publicationsGivenUp() > 0) {
            left = true;
            client.disconnectFromHost();
        }
    });
    ASSERT_TRUE(connectAgainAndAgain(client, broker.port()));
    const QByteArray large(5000, 'x');
    ASSERT_GT(client.publish(TopicName(QStringLiteral("big/reply")), large, 1), 0);
    EXPECT_TRUE(waitUntil([&] { return !told.empty(); }, 60000))
        << "given up: " << client.publicationsGivenUp() << ", left: " << left;
    EXPECT_TRUE(left);
    EXPECT_EQ(told, Lines{"big/reply " + std::to_string(9 + large.size())});
}

// A client whose owner publishes a retained status, "true", at every
// connection and connects again after every loss, with the will "false".
struct StatusClient {
    static inline const TopicName topic{QStringLiteral("svc/status")};
    Client client;
    int connections = 0;

    StatusClient()
    {
        setWill(client, QStringLiteral("qt-state"), topic.name());
        QObject::connect(&client, &Client::connected, &client, [this] {
            ++connections;
            client.publish(topic, "{\"service\": true}", 1, true);
        });
    }
    // Whether the broker keeps the status "true".
    static bool keptOn(const Mosquitto& broker)
    {
        return broker.subscribe("svc/status", 1, 1) == "svc/status {\"service\": true}\n";
    }
};

// A retained status given up on a path that ends four connections in a row
// while it is in flight (a relay that ends each at the status; the broker
// publishes the will, "false", each time) is on the broker once the client
// is on a path that carries it: at once on another broker, and on the same
// one (the relay mended) once the wait of the outbox's memory is over.
TEST(QtMqttConnection, ARetainedStatusGivenUpOnAFailingPathIsOnTheBrokerOnceAPathCarriesIt)
{
    const struct {
        const char* name;
        bool move;  // to another broker; else the same path, mended
        std::chrono::milliseconds wait;
    } cases[] = {
        {"another broker", true, std::chrono::hours(1)},
        {"the same broker", false, std::chrono::seconds(3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const OfferAgainAfter wait(c.wait);
        Mosquitto first;
        CutProxy relay(first.port());
        relay.endAtPublish(int(MQTTOutbox::DefaultGiveUpAfter));
        StatusClient owner;
        ASSERT_TRUE(connectAgainAndAgain(owner.client, relay.port()));
        ASSERT_TRUE(waitUntil([&] { return owner.client.publicationsGivenUp() == 1; }, 60000)) << owner.connections;
        std::unique_ptr<Mosquitto> second;
        if (c.move) {
            second = std::make_unique<Mosquitto>();
            owner.client.disconnectFromHost();
            owner.client.setPort(second->port());
            owner.client.connectToHost();
        }
        const Mosquitto& working = second ? *second : first;
        EXPECT_TRUE(waitUntil([&] { return StatusClient::keptOn(working); }, 30000)) << owner.connections;
    }
}

// A path that never carries a retained status (a relay that ends every
// connection while it is in flight) costs one connection each time the
// wait of the outbox's memory is over, not one at every retry.
TEST(QtMqttConnection, ARetainedStatusAPathNeverCarriesCostsOneConnectionPerWait)
{
    // Some times as long as a connection's turn through the relay.
    constexpr auto wait = std::chrono::seconds(4);
    const OfferAgainAfter offerAgainAfter(wait);
    Mosquitto broker;
    CutProxy relay(broker.port());
    relay.endAtPublish(-1);
    StatusClient owner;
    ASSERT_TRUE(connectAgainAndAgain(owner.client, relay.port()));
    ASSERT_TRUE(waitUntil([&] { return owner.client.publicationsGivenUp() == 1; }, 60000)) << owner.connections;
    // Offered again once the wait is over, and given up again.
    ASSERT_TRUE(waitUntil([&] { return owner.client.publicationsGivenUp() == 2; }, 60000));
    const int connections = owner.connections;
    const auto since = std::chrono::steady_clock::now();
    settle(int(std::chrono::milliseconds(2 * wait).count()));
    const auto waits = (std::chrono::steady_clock::now() - since) / wait;
    EXPECT_LE(owner.connections - connections, waits + 1) << "connections in " << waits << " waits";
}

TEST(QtMqttConnection, BrokerRefusingThePasswordGivesNotAuthorized)
{
    Mosquitto broker(Mosquitto::Options{"ulvo", "secret"});
    Client client;
    SignalLog log(client);
    client.setUsername("ulvo");
    client.setPassword("wrong");
    EXPECT_FALSE(connectTo(client, broker));
    EXPECT_TRUE(log.waitFor("error NotAuthorized")) << log.joined();

    client.setPassword("secret");
    EXPECT_TRUE(connectTo(client, broker));
    EXPECT_EQ(client.error(), Client::NoError);
}

// A peer that accepts the socket but never answers CONNECT.
TEST(QtMqttConnection, AbortEndsAHungAttemptAndNothingOfItArrivesLater)
{
    ScriptedPeer peer({"silent"});
    Client client;
    setWill(client, "qt-hung", "hung/status");
    SignalLog log(client);
    startConnect(client, peer.port());
    ASSERT_TRUE(peer.waitLine("connect"));
    EXPECT_EQ(client.state(), Client::Connecting);

    client.abortConnection();
    EXPECT_EQ(log.lines(), (Lines{"state Connecting", "state Disconnected", "disconnected", "error TransportInvalid"}));
    EXPECT_TRUE(peer.waitLine("closed"));
    settle();
    EXPECT_EQ(log.lines().size(), 4u) << log.joined();

    // The next attempt starts afresh.
    log.clear();
    client.connectToHost();
    ASSERT_TRUE(peer.waitLine("connect"));
    client.disconnectFromHost();
    EXPECT_EQ(log.lines(), (Lines{"state Connecting", "state Disconnected", "disconnected"}));
    EXPECT_EQ(client.error(), Client::NoError);
    settle(100);
    EXPECT_EQ(log.lines().size(), 3u) << log.joined();
}

// A peer closing the socket right after CONNACK, and one sending a malformed
// CONNACK: Paho does not tell a malformed packet from a broken socket, so
// both are transport faults.
TEST(QtMqttConnection, PeerClosingOrMalformedConnackGiveTransportInvalid)
{
    const std::pair<const char*, Lines> cases[] = {
        {"close", {"state Connecting", "state Connected", "connected", "state Disconnected", "disconnected",
                   "error TransportInvalid"}},
        {"malformed", {"state Connecting", "state Disconnected", "disconnected", "error TransportInvalid"}},
    };
    for (const auto& [mode, expected] : cases) {
        ScriptedPeer peer({mode});
        Client client;
        SignalLog log(client);
        startConnect(client, peer.port());
        ASSERT_TRUE(log.waitFor("error TransportInvalid")) << mode << ": " << log.joined();
        EXPECT_EQ(log.lines(), expected) << mode;
    }
}

TEST(QtMqttConnection, SettersChangeNothingWhileConnected)
{
    Mosquitto broker;
    Client client;
    client.setClientId("qt-fixed");
    ASSERT_TRUE(connectTo(client, broker));
    client.setHostname("192.0.2.1");
    client.setPort(1);
    client.setClientId("qt-other");
    EXPECT_EQ(client.hostname(), "127.0.0.1");
    EXPECT_EQ(client.port(), broker.port());
    EXPECT_EQ(client.clientId(), "qt-fixed");
    // The next connection still uses them.
    client.disconnectFromHost();
    ASSERT_TRUE(connectTo(client, broker));
    EXPECT_TRUE(waitForLog(broker, "Sending CONNACK to qt-fixed (0, 0)"));
    EXPECT_EQ(broker.log().find("qt-other"), std::string::npos);
}

TEST(QtMqttConnection, BrokerGoingAwayGivesTransportInvalidAndANewConnectWorks)
{
    Mosquitto broker;
    Client client;
    ASSERT_TRUE(connectTo(client, broker));
    Subscription* subscription = client.subscribe(QString("gone/#"), 1);
    ASSERT_TRUE(subscription);
    ASSERT_TRUE(waitUntil([&] { return subscription->state() == Subscription::Subscribed; }));
    SignalLog log(client);
    broker.stop();
    ASSERT_TRUE(log.waitFor("error TransportInvalid")) << log.joined();
    EXPECT_EQ(log.lines(), (Lines{"state Disconnected", "disconnected", "error TransportInvalid"}));
    EXPECT_EQ(subscription->state(), Subscription::Unsubscribed);

    broker.start();
    EXPECT_TRUE(connectTo(client, broker));
}
