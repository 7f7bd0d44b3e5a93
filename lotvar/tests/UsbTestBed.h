#pragma once
// A umockdev test bed of simulated USB devices for the tests that run under
// umockdev's preload library. glib's headers come first: Qt's "signals"
// keyword would break them.
#include <umockdev.h>

#include <string>

namespace lotvartest {

class UsbTestBed {
public:
    UsbTestBed() : m_bed(umockdev_testbed_new()) {}
    ~UsbTestBed() { g_object_unref(m_bed); }

    // A whole USB device; no product text: a device without "PRODUCT".
    std::string add(const char* name, const char* product)
    {
        gchar* path = product ? umockdev_testbed_add_device(m_bed, "usb", name, nullptr, "idVendor", "0000", nullptr,
                                                            "DEVTYPE", "usb_device", "PRODUCT", product, nullptr)
                              : umockdev_testbed_add_device(m_bed, "usb", name, nullptr, "idVendor", "0000", nullptr,
                                                            "DEVTYPE", "usb_device", nullptr);
        std::string result = path ? path : "";
        g_free(path);
        return result;
    }
    void event(const std::string& path, const char* action) { umockdev_testbed_uevent(m_bed, path.c_str(), action); }
    void remove(const std::string& path) { umockdev_testbed_remove_device(m_bed, path.c_str()); }

private:
    UMockdevTestbed* m_bed;
};

} // namespace lotvartest
