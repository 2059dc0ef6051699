// The custom detection list files that the scan control module loads into the scan engine: one
// 64-byte entry per suspicious object, written to a ".tmp" file that replaces the ".dat" file only
// when the bytes differ. Callers hold amConfigConvertLock: the ".tmp" names are fixed.
#pragma once

#include <vector>

#include "global_settings.h"
#include "xeld_cmd_handler.h"

// The list entry of one suspicious object, zero-filled around its fields.
xeld_vasken_entry_t make_vasken_entry(const KvaPluginAm::CAmSuspiciousObject &object);

// Writes entries to tmp_path and moves it over dat_path when the two differ (an empty list deletes
// both); sets *updated to 1 (NULL allowed) when dat_path changed. 0, or the negated error number
// when the list could not be put in place: then the ".tmp" is gone and the ".dat" unchanged.
int write_vasken_list_data(const char *tmp_path, const char *dat_path,
                           const std::vector<xeld_vasken_entry_t> &entries, int *updated);

// Rewrites both list files from the agent's list: source type 0 to the VKF file, any other to the
// UDF file, each in list order.
void convert_vasken_list_config(const KvaPluginAm::CAmSuspiciousObjects &objects, int *updated);
