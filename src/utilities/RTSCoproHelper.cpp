#include "RTSCoproHelper.h"

RTSCoproHelper::RTSCoproHelper() : mFdRpmsg{-1, -1} {}

// Channels left open stay open: a copy of this object may still use them.
RTSCoproHelper::~RTSCoproHelper() = default;
