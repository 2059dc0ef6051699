// Conversion of the agent's configuration objects into the daemon's configuration records, and the
// small helpers both conversions share. A conversion holds amConfigConvertLock for its whole work;
// the records it returns belong to the caller.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "global_config.h"
#include "guest_config.h"
#include "xeld_config.h"

// The global configuration record, or NULL (logged) when the record cannot be made, the cloud
// servers are missing without a global server, or they cannot be split. On the way it resizes the
// scan caches, rewrites the custom detection list files (setting *updated to 1 when one changed;
// never reset here, NULL allowed), sets the command-thread time-out and the CPU label.
xeld_global_config *convert_global_config(const KvaPluginAm::CAmGlobalConfig &config,
                                          int conf_from_agent, int *updated);

// Splits a comma-separated server list into record->n_pelk_server and record->pelk_servers (one
// slot more, NULL, ends the array); inner empty pieces count, a trailing comma opens none. The
// record must hold no servers yet. 0, or -1 when memory runs out (the record's free releases
// what was filled).
int parse_pelk_servers(xeld_global_config *record, const char *text);

// Appends the name of every feature of the list whose state is 1; true.
bool get_active_features(const KvaCore::CFeatures &features, std::vector<std::string> &names);

// The VM configuration record, or NULL (logged) when a scan configuration cannot be converted or
// an assignment names an unknown schedule or configuration. Scan-cache settings and policies
// registered before a failure stay registered.
xeld_vm_config *convert_vm_config(const char *vm_id, const KvaPluginAm::CAmVmConfig &config,
                                  int conf_from_agent);

// One scan configuration, or NULL when memory runs out.
xeld_am_config *convert_am_config(const KvaPluginAm::CAmVmConfig &vm,
                                  const KvaPluginAm::CAmConfig &config);

// Writes one assignment into the record's index fields; priorities holds one signed priority per
// hour of the week, 127 before the first real-time assignment. 0, or -1 (logged) when its
// real-time schedule is unknown or its configuration's position does not fit an index byte.
int convert_am_assignment(const KvaPluginAm::CAmVmConfig &vm, const KvaPluginAm::CAmAssignment &assignment,
                          xeld_vm_config *record, int8_t priorities[XELD_HOURS_PER_WEEK]);

// The hours text of the schedule with that id (empty when it has no UTF-8 form), or none.
std::optional<std::string> get_hour_of_week(int schedule_id, const KvaCore::CSchedules &schedules);

// The text by which the scan cache tells scan configurations apart: configurations that differ
// only in their id, name, list references, actions or CPU usage give the same text.
std::string normalise_am_config(const KvaPluginAm::CAmConfig &config);

// Frees the scan configurations that no index names, moves the others forward in order and
// renumbers the indices; 0.
int compact_vm_config(xeld_vm_config *record);

// The items text (the base's) of the named-list entry with that id, or NULL.
const wxString *find_items(int id, const KvaCore::XMLObjectList &list);

// The first entry of a list whose id is id, or NULL; its 0-based position, or -1; the number of
// entries.
KvaCore::CIdObject *find_idobject(int id, const KvaCore::XMLObjectList &list);
int get_idobject_index(int id, const KvaCore::XMLObjectList &list);
int count_idobject(const KvaCore::XMLObjectList &list);

// value as "%d" renders it.
std::string decimal_text(int32_t value);

// The daemon's action code for an agent action code (1 pass, 2 delete, 3 quarantine, 4 clean,
// 5 deny access); XELD_ACTION_NONE for any other.
uint8_t daemon_action(int agent_action);

// The text's UTF-8 form; false when it has none.
bool utf8_text(const wxString &text, std::string &out);
// A malloc'ed UTF-8 copy; NULL when the text has no UTF-8 form or memory runs out.
char *copy_text(const wxString &text);
