// Entry of the Lua module pidroll: require "pidroll" calls luaopen_pidroll, which sets the
// process-information functions in the global table SLB.pidroll and returns true.
#pragma once

#include <lua.hpp>

#include "xeld_export.h"

XELD_EXTERN_C_BEGIN

XELD_API int luaopen_pidroll(lua_State *L);

XELD_EXTERN_C_END
