#pragma once
// Firmware update of a reader behind a serial transport through its
// in-system-programming loader: the image is checked (version and CRC-32
// headers), the loader synchronised, and the image's send-and-expect script
// played line by line.
#include <cstdint>
#include <istream>
#include <memory>
#include <string>

#include "CTransport.h"
#include "Export.h"

namespace nfc {

class NOLVEX_EXPORT CFirmwareUpdate {
public:
    enum Error : uint32_t {
        FW_OK = 0,
        FW_TRANSPORT = 2, // the transport refused the speed or the time-out
        FW_MISMATCH = 3,  // the reader answered another line
        FW_NO_IMAGE = 4,
        FW_BAD_HEADER = 5,
        FW_BAD_CRC = 6,
    };

    class NOLVEX_EXPORT CUpdateListener {
    public:
        virtual ~CUpdateListener();
        // The image offset reached after a script line.
        virtual void onUpdateProgress(uint32_t position) = 0;
    };

    // The image is a file path or the image text itself; it is checked here.
    CFirmwareUpdate(const std::string& image, bool isFilePath, CTransport& transport);
    virtual ~CFirmwareUpdate();
    CFirmwareUpdate(const CFirmwareUpdate&) = delete;
    CFirmwareUpdate& operator=(const CFirmwareUpdate&) = delete;

    bool isImageValid() const;
    // The length covered by the CRC ("#crc:"'s offset) of a valid image.
    uint32_t getImageSize() const;
    std::string getImageVersion() const;
    uint32_t getLastError() const { return m_lastError; }

    bool synchronizeISP();
    bool updateImage(CUpdateListener* listener);

private:
    void checkImage();
    bool playScript(std::istream& script, CUpdateListener* listener);
    bool runLines(std::istream& script, CUpdateListener* listener);
    bool expectLine(const std::string& expected);

    CTransport& m_transport;
    std::unique_ptr<std::istream> m_image;
    std::string m_version;
    uint32_t m_coveredLength = 0;
    uint32_t m_expectedCrc = 0;
    uint32_t m_lastError = FW_NO_IMAGE;
};

} // namespace nfc
