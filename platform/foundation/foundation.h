// The object model and services the engine stands on.
#pragma once

#include "platform/foundation/exception.h"
#include "platform/foundation/file_handle.h"
#include "platform/foundation/log.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/object.h"
#include "platform/foundation/observable.h"
#include "platform/foundation/url.h"
#include "platform/foundation/user_defaults.h"
