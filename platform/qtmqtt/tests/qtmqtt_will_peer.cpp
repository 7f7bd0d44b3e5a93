// Test peer: connects with the services' will ({"service": false}, QoS 2,
// retained) on "<topic>", prints "up" once connected and then runs until
// killed, so that the broker has to publish the will.
#include <QCoreApplication>

#include <cstdio>

#include "qtmqtt/Client.h"

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s host port client-id will-topic\n", argv[0]);
        return 2;
    }
    qtmqtt::Client client;
    client.setHostname(QString::fromLocal8Bit(argv[1]));
    client.setPort(static_cast<quint16>(QString::fromLocal8Bit(argv[2]).toUInt()));
    client.setClientId(QString::fromLocal8Bit(argv[3]));
    client.setWillTopic(QString::fromLocal8Bit(argv[4]));
    client.setWillMessage("{\"service\": false}");
    client.setWillQoS(2);
    client.setWillRetain(true);
    QObject::connect(&client, &qtmqtt::Client::connected, [] { std::printf("up\n"); std::fflush(stdout); });
    QObject::connect(&client, &qtmqtt::Client::disconnected, &app, [] { QCoreApplication::exit(1); });
    client.connectToHost();
    return app.exec();
}
