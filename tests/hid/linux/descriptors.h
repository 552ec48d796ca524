// Report descriptors as devices send them, shared by the hidraw tests and the
// enumeration benchmark.
#pragma once

#include <QByteArray>
#include <initializer_list>

namespace velquist::testdescriptors {

inline QByteArray bytes(std::initializer_list<unsigned char> list) {
    QByteArray out;
    for (unsigned char b : list) {
        out.append(char(b));
    }
    return out;
}

// The device's vendor collection: 256-byte input and output reports, no
// report IDs. usageLow/usageHigh is the collection's usage.
inline QByteArray vendor(unsigned char usageLow, unsigned char usageHigh) {
    return bytes({
        0x06, 0x00,     0xFF,       // Usage Page (Vendor 0xFF00)
        0x0A, usageLow, usageHigh,  // Usage
        0xA1, 0x01,                 // Collection (Application)
        0x09, 0x01,                 //   Usage (0x01)
        0x15, 0x00,                 //   Logical Minimum (0)
        0x26, 0xFF,     0x00,       //   Logical Maximum (255)
        0x75, 0x08,                 //   Report Size (8)
        0x96, 0x00,     0x01,       //   Report Count (256)
        0x81, 0x02,                 //   Input (Data, Var, Abs)
        0x09, 0x01,                 //   Usage (0x01)
        0x96, 0x00,     0x01,       //   Report Count (256)
        0x91, 0x02,                 //   Output (Data, Var, Abs)
        0xC0,                       // End Collection
    });
}

inline QByteArray vendorSdkUsb() {
    return vendor(0xAA, 0x55);
}  // usage 0x55AA
inline QByteArray vendorFlashBoot() {
    return vendor(0x55, 0xAA);
}  // usage 0xAA55
inline QByteArray vendorUsage1() {
    return vendor(0x01, 0x00);
}  // usage 0x0001

// The boot keyboard of HID 1.11 appendix B.1.
inline QByteArray bootKeyboard() {
    return bytes({
        0x05, 0x01, 0x09, 0x06, 0xA1, 0x01,              // Generic Desktop, Keyboard, App
        0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00,  // modifier keys
        0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02,  //
        0x95, 0x01, 0x75, 0x08, 0x81, 0x01,              // reserved byte
        0x95, 0x05, 0x75, 0x01, 0x05, 0x08, 0x19, 0x01,  // LEDs
        0x29, 0x05, 0x91, 0x02,                          //
        0x95, 0x01, 0x75, 0x03, 0x91, 0x01,              // LED padding
        0x95, 0x06, 0x75, 0x08, 0x15, 0x00, 0x25, 0x65,  // key array
        0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00,  //
        0xC0,
    });
}

// Consumer control with report ID 2, as composite keyboards carry it.
inline QByteArray consumerControl() {
    return bytes({
        0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01,  // Consumer, Consumer Control, App
        0x85, 0x02,                          //   Report ID (2)
        0x15, 0x00, 0x26, 0xFF, 0x03,        //   Logical 0..1023
        0x19, 0x00, 0x2A, 0xFF, 0x03,        //   Usage 0..0x3FF
        0x75, 0x10, 0x95, 0x01, 0x81, 0x00,  //   Input (Data, Array)
        0xC0,
    });
}

// Keyboard with report ID 1 followed by consumer control: a multi-collection
// device whose first top-level collection is the keyboard.
inline QByteArray keyboardAndConsumer() {
    return bytes({
               0x05, 0x01, 0x09, 0x06, 0xA1, 0x01,  // Generic Desktop, Keyboard, App
               0x85, 0x01,                          //   Report ID (1)
               0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7,  //   modifier keys
               0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02,
               0x95, 0x06, 0x75, 0x08, 0x15, 0x00, 0x26, 0xFF, 0x00,  //   key array
               0x19, 0x00, 0x2A, 0xFF, 0x00, 0x81, 0x00, 0xC0,
           }) +
           consumerControl();
}

// Three-button mouse: a physical collection nested in the application one,
// with its own Usage Page changes inside.
inline QByteArray mouse() {
    return bytes({
        0x05, 0x01, 0x09, 0x02, 0xA1, 0x01,              // Generic Desktop, Mouse, App
        0x09, 0x01, 0xA1, 0x00,                          //   Pointer, Physical
        0x05, 0x09, 0x19, 0x01, 0x29, 0x03,              //     Buttons 1..3
        0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01,  //
        0x81, 0x02, 0x95, 0x01, 0x75, 0x05, 0x81, 0x01,  //     padding
        0x05, 0x01, 0x09, 0x30, 0x09, 0x31,              //     X, Y
        0x15, 0x81, 0x25, 0x7F, 0x75, 0x08, 0x95, 0x02,  //
        0x81, 0x06,                                      //
        0xC0,                                            //   End Collection
        0xC0,                                            // End Collection
    });
}

}  // namespace velquist::testdescriptors
