#pragma once
// The host SDK as the plug-in sees it.

#include "nbxsdk/types.h"
#include "nbxsdk/ids.h"
#include "nbxsdk/strings.h"
#include "nbxsdk/basetime.h"
#include "nbxsdk/hyperfile.h"
#include "nbxsdk/containers.h"
#include "nbxsdk/customtypes.h"
#include "nbxsdk/nodes.h"
#include "nbxsdk/tracks.h"
#include "nbxsdk/geometry.h"
#include "nbxsdk/document.h"
#include "nbxsdk/bitmaps.h"
#include "nbxsdk/threads.h"
#include "nbxsdk/plugins.h"
#include "nbxsdk/gui.h"
