#include "at/Response.h"

namespace at {

const QByteArray LineEnding = "\r\n";
const QVector<QByteArray> Ok = {"OK", "CONNECT"};
const QVector<QByteArray> Error = {"ERROR", "+CME ERROR: ", "+CMS ERROR: "};
const Response EmptyResponse{};

} // namespace at
