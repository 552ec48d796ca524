// Self-test steps (see selftest.h) for what an operator does with mouse and
// keyboard, delivered the way the window system delivers them: queued for the
// window and dispatched from its event queue, so input that arrives while an
// operation blocks the event loop waits its turn as it would on a desk.
//   mouse-click OBJECT [N]  N clicks (default 1) at the middle of OBJECT, two
//                           making a double click; the window becomes the
//                           active one and OBJECT takes the focus first, as a
//                           click on it does
//   keys TEXT               key presses for TEXT to whatever has the focus
//   key-press KEY           the first press of a key held down (enter, space)
//   key-repeat KEY N        N auto-repeated release/press pairs of the held
//                           key, then its release
//   x-focus OBJECT          the X server's input focus to the window
//                           (xdotool), Qt's to OBJECT
//   x-key keydown|keyup KEY the key (an X keysym: Return) pressed or let go
//                           on the X server (xdotool, XTEST): while it is down
//                           the server's own auto-repeat reaches the window
//   print-focus             "focus=<object name of the focus widget>"
//   print-fields            "fields=NAME:TEXT;…" every line edit's text and
//                           every check box (0/1), by object name
//   print-tabbar            "tabbar=N tabs, all shown|some hidden, arrows
//                           shown|hidden"
#pragma once

namespace velquist {

// Call before startSelfTestScript.
void registerWindowSelfTestSteps();

}  // namespace velquist
