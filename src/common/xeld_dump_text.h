// Inside the library: how a missing text shows in a dump line.
#pragma once

inline const char *xeld_dump_text(const char *text) { return text != nullptr ? text : "(null)"; }
