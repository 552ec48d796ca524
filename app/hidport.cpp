/*
 * A bare QObject that, given a parent, is deleted with it.
 */
#include "hidport.h"

namespace velquist {

HidPort::HidPort(QObject *parent) : QObject(parent) {}

}  // namespace velquist
