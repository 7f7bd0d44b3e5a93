#pragma once
// The service's command line. Help, version and errors end the process;
// otherwise parse() returns the options given ("level", "stderr", "color",
// "save", "conf"), each present only when its option was.
#include <QString>
#include <QVariantMap>

namespace manager {

class CLI {
public:
    // An empty name means the application name.
    explicit CLI(const QString& name = QString());
    QVariantMap parse() const;

private:
    QString m_name;
};

} // namespace manager
