// The data readout: the read command at the SN offset on every usable
// interface, the answer's data as UTF-8 text, and its QR picture.
#pragma once

#include "protocol/session.h"
#include "sn/qrsymbol.h"

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

namespace velquist {

// Bytes 13..256 of an answer: all the data one report can carry.
constexpr int kMaxReadBytes = 244;

// 00 A5 5A 20 20 06 00, o3 o0 o1 o2, snLength high byte first, plain sum.
void buildReadRequest(HidReport &buffer, const QByteArray &snOffset, int snLength);

// The answer's data: N from bytes 11-12, cut to what the report holds.
QByteArray readoutData(const HidReport &answer);

// UTF-8, invalid sequences as U+FFFD.
QString decodeReadout(const QByteArray &data);

// Where the readout shows its results (lineEdit_7 and label_QRPic).
class ReadoutView {
public:
    virtual ~ReadoutView() = default;
    virtual void setText(const QString &text) = 0;
    // Removes the picture; `hide` also hides the label.
    virtual void clearPicture(bool hide) = 0;
    // Sets the picture and shows the label.
    virtual void showPicture(const QImage &picture) = 0;
    // The picture is drawn at this size.
    virtual QSize pictureSize() const = 0;
};

// Keeps what was shown, for the CLI and tests.
class RecordingReadoutView : public ReadoutView {
public:
    explicit RecordingReadoutView(QSize size = QSize(431, 351)) : size(size) {}
    void setText(const QString &t) override {
        text = t;
        ++texts;
    }
    void clearPicture(bool hide) override {
        picture = QImage();
        hidden = hidden || hide;
    }
    void showPicture(const QImage &p) override {
        picture = p;
        hidden = false;
    }
    QSize pictureSize() const override { return size; }

    QSize size;
    QString text;
    int texts = 0;
    QImage picture;
    bool hidden = false;
};

struct ReadoutInputs {
    QByteArray snOffset;
    int snLength = 0;
};

// `pane` is textEdit; `noDevicePane` (textEdit_3) gets only the no-device line.
// Succeeded when the last device served showed data and its picture.
OpStatus readData(DeviceSession &session, LogPane &pane, LogPane &noDevicePane,
                  const ReadoutInputs &in, ReadoutView &view);

}  // namespace velquist
