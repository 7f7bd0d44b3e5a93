#include "manager/UdevNotifier.h"

#include <QDebug>
#include <QMap>

#include <libudev.h>

#include <memory>

namespace manager {

namespace {

using Properties = QMap<QString, QString>;

Properties propertiesOf(udev_device* device)
{
    Properties properties;
    udev_list_entry* entry;
    udev_list_entry_foreach(entry, udev_device_get_properties_list_entry(device))
    {
        properties.insert(QString::fromUtf8(udev_list_entry_get_name(entry)),
                          QString::fromUtf8(udev_list_entry_get_value(entry)));
    }
    return properties;
}

struct EnumerateRelease {
    void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
};
struct DeviceRelease {
    void operator()(udev_device* d) const { udev_device_unref(d); }
};
using Enumeration = std::unique_ptr<udev_enumerate, EnumerateRelease>;
using Device = std::unique_ptr<udev_device, DeviceRelease>;

void debug(const QString& id, const char* suffix)
{
    qDebug().noquote().nospace() << "[UdevNotifier] Usb device " << id << suffix;
}

} // namespace

UdevNotifier::UdevNotifier(QObject* parent) : QObject(parent) {}

UdevNotifier::~UdevNotifier()
{
    if (m_monitor)
        udev_monitor_unref(m_monitor);
    if (m_udev)
        udev_unref(m_udev);
    m_descriptor.close();
    m_notifier.reset();
}

void UdevNotifier::init()
{
    m_udev = udev_new();
    if (!m_udev) {
        emit error("Failed to create udev context.");
        return;
    }
    enumerate();
    monitor();
}

void UdevNotifier::enumerate()
{
    if (!m_udev) {
        emit error("No udev context available.");
        return;
    }
    Enumeration enumeration(udev_enumerate_new(m_udev));
    if (!enumeration) {
        emit error("Failed to create udev enumerate.");
        return;
    }
    if (udev_enumerate_add_match_subsystem(enumeration.get(), "usb") < 0) {
        emit error("Failed to add subsystem match on udev enumerate.");
        return;
    }
    if (udev_enumerate_add_match_property(enumeration.get(), "DEVTYPE", "usb_device") < 0) {
        emit error("Failed to add property match on udev enumerate.");
        return;
    }
    udev_enumerate_scan_devices(enumeration.get());
    QStringList paths;
    udev_list_entry* entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumeration.get()))
    {
        paths.append(QString::fromUtf8(udev_list_entry_get_name(entry)));
    }
    paths.sort();
    for (const QString& path : paths) {
        Device device(udev_device_new_from_syspath(m_udev, path.toUtf8().constData()));
        if (!device)
            continue;
        const Properties properties = propertiesOf(device.get());
        if (properties.contains("PRODUCT")) {
            debug(properties.value("PRODUCT"), " exists");
            emit exists(properties.value("PRODUCT"));
        } else {
            qDebug().noquote() << "[UdevNotifier] Usb device UNKNOWN exists";
            emit exists("Unknown device");
        }
    }
}

void UdevNotifier::monitor()
{
    if (!m_udev) {
        emit error("No udev context available.");
        return;
    }
    if (m_monitor)
        return;
    m_monitor = udev_monitor_new_from_netlink(m_udev, "udev");
    if (!m_monitor) {
        emit error("Failed to create udev monitor.");
        return;
    }
    if (udev_monitor_filter_add_match_subsystem_devtype(m_monitor, "usb", "usb_device") < 0) {
        emit error("Failed to add udev monitor filter.");
        return;
    }
    if (udev_monitor_enable_receiving(m_monitor) < 0) {
        emit error("Failed to enable receiving for udev monitor.");
        return;
    }
    const int fd = udev_monitor_get_fd(m_monitor);
    if (fd < 0) {
        emit error("Failed to get file descriptor for udev monitor.");
        return;
    }
    if (!m_descriptor.open(fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
        emit error("Failed to open file descriptor for udev monitor.");
        return;
    }
    m_notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &UdevNotifier::onReadyRead);
    m_notifier->setEnabled(true);
}

void UdevNotifier::onReadyRead()
{
    // Every device waiting on the (non-blocking) monitor: a "remove" that
    // comes together with another event must not be lost.
    while (Device device{udev_monitor_receive_device(m_monitor)}) {
        const Properties properties = propertiesOf(device.get());
        const char* action = udev_device_get_action(device.get());
        emitAction(QString::fromUtf8(action ? action : ""), properties.value("PRODUCT"));
    }
}

void UdevNotifier::emitAction(const QString& action, const QString& id)
{
    if (id.isEmpty())
        return;
    if (action == "bind") {
        debug(id, " exists");
        emit binded(id);
    } else if (action == "add") {
        debug(id, " added");
        emit added(id);
    } else if (action == "unbind") {
        debug(id, " unbinded");
        emit unbinded(id);
    } else if (action == "remove") {
        debug(id, " removed");
        emit removed(id);
    }
}

} // namespace manager
