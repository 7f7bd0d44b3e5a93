#pragma once
// The outcome of one AT transaction and the constants shared by the AT layer.
#include <QByteArray>
#include <QMetaType>
#include <QVector>

namespace at {

struct Response {
    QByteArray data;          // the command line of the transaction, without line ending
    QVector<QByteArray> lines; // information lines, trimmed; after an error the error line alone
    bool ok = false;
};

extern const QByteArray LineEnding;
extern const QVector<QByteArray> Ok;    // whole-line success results
extern const QVector<QByteArray> Error; // error results, by their beginning
extern const Response EmptyResponse;
constexpr int MaxResponseMillis = 5000;

} // namespace at

Q_DECLARE_METATYPE(at::Response)
