// The modem's AT port: a command in progress and the lines the modem sends
// (echo, information lines, final result, unsolicited lines) sorted by the
// line parser, and every information line of a response read as a file
// listing, the one response the service takes apart field by field.
#include "FuzzInput.h"

#include "at/Parser.h"
#include "at/quectel/ec25/AtQflst.h"

#include <QBuffer>

namespace {

// "+QFLST: " is cut from each line before the listing is read.
constexpr int ListingPrefix = 8;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input input(data, size);
    const QByteArray command = QByteArray::fromStdString(input.line());
    const std::string rest = input.restText();

    QBuffer port;
    port.open(QIODevice::ReadWrite);
    at::Parser parser(port);
    parser.setUrcs({"RDY", "+CPIN:", "+QIND:", "+QGPSURC:"});
    QObject::connect(&parser, &at::Parser::response, [](const at::Response& response) {
        QVector<QByteArray> lines;
        for (const QByteArray& line : response.lines)
            lines.append(line.mid(ListingPrefix));
        (void)at::quectel::ec25::parseFileList(lines);
    });
    QObject::connect(&parser, &at::Parser::commandParsed, [] {});
    parser.setCommand(command);
    port.write(rest.data(), qint64(rest.size()));
    port.seek(0);
    parser.onReadyRead();
    return 0;
}
