// Kept by the window for its whole life; no operation uses it. It exists so the
// window's object layout and meta-object match the tool operators know.
#pragma once

#include <QObject>

namespace velquist {

class HidPort : public QObject {
    Q_OBJECT

public:
    explicit HidPort(QObject *parent = nullptr);
};

}  // namespace velquist
