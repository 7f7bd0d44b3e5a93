#include "Wkt.h"

namespace Wkt {

namespace {

QStringList cut(const QString& text, const QString& separators)
{
    QStringList pieces;
    QString piece;
    for (const QChar c : text) {
        if (separators.contains(c)) {
            if (!piece.isEmpty())
                pieces.append(piece);
            piece.clear();
        } else {
            piece.append(c);
        }
    }
    if (!piece.isEmpty())
        pieces.append(piece);
    return pieces;
}

} // namespace

QStringList lineStringPieces(const QString& text)
{
    return cut(text, QStringLiteral("LINESTRG (,)\n"));
}

QStringList pointPieces(const QString& text)
{
    return cut(text, QStringLiteral("POINT ()"));
}

double number(const QString& piece)
{
    bool ok = false;
    const double value = piece.toDouble(&ok);
    return ok ? value : 0.0;
}

} // namespace Wkt
