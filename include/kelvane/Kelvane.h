#pragma once

// The SDK's public surface: the facade and its delegates, the records they hand over, the
// popup and inbox screens with the view layer they are made of, and the platform's
// interfaces with their Linux defaults.
#include "kelvane/EventTriggers.h"
#include "kelvane/KLContact.h"
#include "kelvane/KLPopupViewController.h"
#include "kelvane/KelvaneAppInbox.h"
#include "kelvane/KelvaneContact.h"
#include "kelvane/KelvaneHttpClient.h"
#include "kelvane/KelvaneMessageQueueController.h"
#include "kelvane/KelvaneNotification.h"
#include "kelvane/KelvanePopupConfiguration.h"
#include "kelvane/KelvanePopupGeometry.h"
#include "kelvane/KelvanePopupManager.h"
#include "kelvane/KelvanePopupViewController.h"
#include "kelvane/KelvaneSDK.h"
#include "kelvane/Types.h"
#include "kelvane/platform/LinuxPlatform.h"
#include "kelvane/platform/Platform.h"
#include "kelvane/sys/ui/UI.h"
