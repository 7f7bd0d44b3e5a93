#pragma once
// String::excerpt for Qt texts: how much of an outside text (a payload, a
// key, a value) an error answer or a log line of a Qt service quotes.
#include <QString>

#include "String.h"

namespace qtmqtt {

inline QString excerpt(const QString& text, size_t most = String::ExcerptBytes)
{
    // UTF-16 units are at most three UTF-8 bytes: a shorter text is kept as is.
    if (static_cast<size_t>(text.size()) * 3 <= most)
        return text;
    return QString::fromStdString(String::excerpt(text.toStdString(), most));
}

inline QString errorExcerpt(const QString& text)
{
    return excerpt(text, String::ErrorTextBytes);
}

} // namespace qtmqtt
