#include "update/device_identity.h"

DeviceIdentity DeviceInfo = {0, 0, 0, 0, 0};
