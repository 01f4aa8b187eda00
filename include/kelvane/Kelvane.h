#pragma once

// The whole public surface of the SDK.
#include "kelvane/Identity.h"
#include "kelvane/KLContact.h"
#include "kelvane/KelvaneContact.h"
#include "kelvane/KelvaneDeviceDictionary.h"
#include "kelvane/KelvaneEventTriggerController.h"
#include "kelvane/KelvaneHttpClient.h"
#include "kelvane/KelvaneLocationController.h"
#include "kelvane/KelvaneMessageQueueController.h"
#include "kelvane/KelvanePopupManager.h"
#include "kelvane/KelvaneProcessController.h"
#include "kelvane/KelvaneSDK.h"
#include "kelvane/KelvaneStoreController.h"
#include "kelvane/KelvaneTag.h"
#include "kelvane/Types.h"
#include "kelvane/platform/LinuxPlatform.h"
#include "kelvane/platform/Platform.h"
