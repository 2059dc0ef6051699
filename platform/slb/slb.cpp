// Stand-in for the Lua class-binding library: namespaces are nested global tables, classes are
// metatables in the registry under their full name.
#include "slb.h"

#include <string.h>

namespace SLB {

void PushNamespace(lua_State *L, const char *path) {
    lua_pushglobaltable(L);
    const char *part = path;
    for (;;) {
        const char *dot = strchr(part, '.');
        size_t len = dot ? size_t(dot - part) : strlen(part);
        int enclosing = lua_gettop(L);
        lua_pushlstring(L, part, len);
        lua_pushvalue(L, -1);
        lua_gettable(L, enclosing);
        if (!lua_istable(L, -1)) {
            lua_pop(L, 1);
            lua_newtable(L);
            lua_pushvalue(L, -2);
            lua_pushvalue(L, -2);
            lua_settable(L, enclosing);
        }
        lua_replace(L, enclosing);  // the table found or made takes the enclosing table's place
        lua_pop(L, 1);              // the name
        if (!dot) return;
        part = dot + 1;
    }
}

bool ClassExists(lua_State *L, const char *class_name) {
    luaL_getmetatable(L, class_name);
    bool exists = lua_istable(L, -1);
    lua_pop(L, 1);
    return exists;
}

void DefineClass(lua_State *L, const char *class_name, const luaL_Reg *methods, lua_CFunction gc) {
    luaL_newmetatable(L, class_name);
    lua_newtable(L);
    luaL_setfuncs(L, methods, 0);
    lua_setfield(L, -2, "__index");
    lua_pushstring(L, class_name);
    lua_setfield(L, -2, "__class");
    lua_pushcfunction(L, gc);
    lua_setfield(L, -2, "__gc");
    lua_pop(L, 1);
}

}  // namespace SLB
