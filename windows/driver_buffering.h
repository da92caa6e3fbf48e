#pragma once
// The driver's buffered download (one switch for the whole device, every OUT endpoint) and
// buffered upload (one switch per IN endpoint), as the windows show them. Several windows and the
// loop test may switch them on the same device: every switch of the program goes through here, and
// each is told to every panel that shows the state, which then reads it from the driver again. No
// window keeps its own idea of what the driver does, so that every buffer box shows it, however
// and by whom it was switched. User-interface thread only.
#include "platform/usb/kx790.h"

#include <QObject>
#include <QString>

#include <cstdint>

namespace valkyn {

class DriverBuffering : public QObject {
    Q_OBJECT
public:
    static DriverBuffering& instance();

    void switchDownload(KX790_HANDLE device, bool on);
    // The IN endpoint of this number, with transfers of `size` bytes in flight.
    void switchUpload(KX790_HANDLE device, std::uint8_t endpoint, bool on, std::uint32_t size);

    // What the driver does now on the device model's device.
    static bool downloadOn();
    static bool uploadOn(std::uint8_t endpoint);

    // The log line of a switch, as the window of this name tells it: name + ": " + what now holds.
    static void logDownload(const QString& name, bool on);
    static void logUpload(const QString& name, bool on);

signals:
    // A switch was made: whoever shows the state reads it again.
    void downloadSwitched();
    void uploadSwitched(std::uint8_t endpoint);

private:
    DriverBuffering() = default;
};

} // namespace valkyn
