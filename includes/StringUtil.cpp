/*
 * Defines the logger the text helpers share, obtained during static initialization.
 */
#include "StringUtil.h"

#include "LogSettings.h"
#include "MLog.h"

MLog* StringUtil::mlog = MLog::getInstance(G_LOG_LEVEL, G_LOG_ABS_PATH);

StringUtil::StringUtil() {}
StringUtil::~StringUtil() {}
