/*
 * Defines the one logger pointer shared by the static helpers, set during static initialization.
 */
#include "Common.h"

#include "LogSettings.h"
#include "MLog.h"

MLog* Common::mlog = MLog::getInstance(G_LOG_LEVEL, G_LOG_ABS_PATH);

Common::Common() {}
Common::~Common() {}
