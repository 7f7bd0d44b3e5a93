#pragma once
// Tells its owner which USB devices are present and which come and go,
// through libudev: whole USB devices only, each named by its "PRODUCT"
// property ("2c7c/125/318"). Every event waiting on the monitor is reported.
#include <QFile>
#include <QObject>
#include <QSocketNotifier>

#include <memory>

struct udev;
struct udev_monitor;

namespace manager {

class UdevNotifier : public QObject {
    Q_OBJECT
public:
    explicit UdevNotifier(QObject* parent = nullptr);
    ~UdevNotifier() override;

signals:
    void error(const QString& text);
    void exists(const QString& id);
    void added(const QString& id);
    void binded(const QString& id);
    void unbinded(const QString& id);
    void removed(const QString& id);

public slots:
    void init();
    void enumerate();
    void monitor();

private slots:
    void onReadyRead();

private:
    void emitAction(const QString& action, const QString& id);

    udev* m_udev = nullptr;
    udev_monitor* m_monitor = nullptr;
    std::unique_ptr<QSocketNotifier> m_notifier;
    QFile m_descriptor;
};

} // namespace manager
