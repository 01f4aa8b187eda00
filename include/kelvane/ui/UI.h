#pragma once

// The view layer: views, controls, controllers, windows, pictures and the renderer.
#include "kelvane/ui/ActivityIndicatorView.h"
#include "kelvane/ui/AlertController.h"
#include "kelvane/ui/Color.h"
#include "kelvane/ui/Control.h"
#include "kelvane/ui/Geometry.h"
#include "kelvane/ui/GraphicsContext.h"
#include "kelvane/ui/Image.h"
#include "kelvane/ui/ImageView.h"
#include "kelvane/ui/Label.h"
#include "kelvane/ui/Renderer.h"
#include "kelvane/ui/ScrollView.h"
#include "kelvane/ui/Text.h"
#include "kelvane/ui/View.h"
#include "kelvane/ui/ViewController.h"
#include "kelvane/ui/Window.h"
