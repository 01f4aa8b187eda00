#pragma once

// The app's API in one include: the facade and its delegates, the records they hand over, and
// the platform's interfaces with their Linux defaults.
//
// The popup and inbox classes (KelvanePopupManager.h, KelvanePopupViewController.h,
// KLPopupViewController.h, KelvanePopupConfiguration.h, KelvanePopupGeometry.h,
// KelvaneAppInbox.h, AnimatedGIF.h) and the extender's API under kelvane/sys/ (the view layer and
// the host surface, for restyling screens and for toolkit adapters) are included by name where
// they are used: they bring the whole view layer with them.
#include "kelvane/EventTriggers.h"
#include "kelvane/KLContact.h"
#include "kelvane/KelvaneContact.h"
#include "kelvane/KelvaneHttpClient.h"
#include "kelvane/KelvaneMessageQueueController.h"
#include "kelvane/KelvaneNotification.h"
#include "kelvane/KelvaneSDK.h"
#include "kelvane/Types.h"
#include "kelvane/platform/Executor.h"
#include "kelvane/platform/LinuxPlatform.h"
#include "kelvane/platform/Platform.h"
