// Stand-in for the Lua class-binding library: namespace tables and class metatables on the plain
// Lua 5.2 C API. Every call may raise a Lua memory error, like any table creation.
#pragma once

#include <lua.hpp>

namespace SLB {

// Pushes the global table at a dotted path such as "SLB.pidroll", creating the missing tables.
void PushNamespace(lua_State *L, const char *path);

// True when the state holds the metatable of the class registered under class_name.
bool ClassExists(lua_State *L, const char *class_name);

// Registers the class metatable under class_name: __index is a table of the methods (a list ended
// by a {NULL, NULL} entry), __class the name, __gc the finaliser. Leaves the stack as it was.
void DefineClass(lua_State *L, const char *class_name, const luaL_Reg *methods, lua_CFunction gc);

}  // namespace SLB
