// The device context lives in device/; the window's files and their tests
// still reach it by this name.
#pragma once

#include "device/devicecontext.h"
