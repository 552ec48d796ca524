// The round connection lights: a label styled as a circle with a black rim.
#pragma once

class QLabel;

namespace velquist {

// state 0 paints red (off), 1 green (on); any other state leaves the colour out.
void setLedState(QLabel *label, int state, int size);

}  // namespace velquist
