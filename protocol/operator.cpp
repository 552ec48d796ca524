#include "protocol/operator.h"
