#pragma once
// Route documents carry their geometry as WKT text, read by cutting the text
// at the keyword letters and punctuation rather than by parsing the grammar.
#include <QString>
#include <QStringList>

namespace Wkt {

// Pieces of a LINESTRING text: cut at L I N E S T R G, blank, ( , ) and
// line feed; empty pieces dropped.
QStringList lineStringPieces(const QString& text);
// Pieces of a POINT text: cut at P O I N T, blank, ( and ).
QStringList pointPieces(const QString& text);
// A piece as a decimal number ("." as point); 0 when it is none.
double number(const QString& piece);

} // namespace Wkt
