/*
 * Seeds both settings at construction: loopback as the interface and 1413 as the port.
 */
#include "API/TCP/Config.h"

namespace ulvo::Dovrel::API::TCP {

Config::Config()
{
    Log::print(Log::Debug, "[TCP::Config] Loading default configuration.");
    set("interface", std::string("127.0.0.1"));
    set("port", DefaultPort);
}

} // namespace ulvo::Dovrel::API::TCP
