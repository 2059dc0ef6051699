// The xeld program's settings: defaults, the command line, and the ini file's "main" lines, whose
// list syntax -o shares. All of it runs before logging starts, so its messages go to standard
// error; the ini file is read after the options, so its lines win.
#pragma once

#include <stdio.h>

#include <string>

struct XeldSettings {
    int debug_level = 5;          // -v, debug_level, SIGUSR1 and SIGUSR2
    std::string work_dir;         // -d; XELDPrefix::GetWorkDir()
    bool daemon_mode = true;      // -n clears it
    int exit_timeout = 5;         // seconds the orderly stop may take, 0 to 3600 (0: none); 20 with -V
    int core_file_count = 3;      // the supervisor's cleanup counts, each kept within 0 to 10
    int bt_file_count = 10;
    int gdb_bt_file_count = 10;
    bool fips_mode = false;       // -F
    bool print_states = false;    // -s
};

// The program's settings.
extern XeldSettings xeld_settings;

// Defaults that come from the installation paths: the working directory and the ini file.
void xeld_settings_init(XeldSettings &settings);
enum XeldOptions {
    XELD_OPTIONS_RUN,    // the program goes on
    XELD_OPTIONS_USAGE,  // -h or a letter not in the list: the usage was printed, the program ends with 0
    XELD_OPTIONS_FAIL,   // a -v that is no decimal number: its line and the usage on standard error, ends with 1
};
// The options "v:d:P:L:nhf:VRFso:g:M:c:q:".
XeldOptions xeld_parse_options(XeldSettings &settings, int argc, char **argv);
void xeld_print_usage(FILE *out);
// The directory (the working directory of -d, the log directory of -g) exists, made with mode 0755
// when missing, and is writable; else prints "fail to write directory %s, exit." and answers false.
bool xeld_prepare_dir(const std::string &dir);
// No one but its owner may write the working folder dir, where the command socket is: every folder
// from / to it is owned by root, the effective user, or (at and above install_root, when it is
// not empty) the owner of install_root; none is writable by group or others unless it is sticky;
// and a folder right below a sticky one is owned by root or the effective user. Otherwise prints
// the folder, its owner and mode and answers false. The folders are the ones reached from dir's
// own descriptor through "..", not its path again.
bool xeld_work_dir_trusted(const std::string &dir, const std::string &install_root);
// One list of settings: an ini "main" value or the text of -o.
void xeld_parse_settings_list(XeldSettings &settings, const char *list);
// Every "main" line of the ini file, in file order.
void xeld_read_ini_file(XeldSettings &settings, const char *path);
// The same from an open file; name is the file's name in messages.
void xeld_read_ini_stream(XeldSettings &settings, FILE *file, const char *name);
// The debug level's log mask, into xeld_log_mask and the process's syslog priority mask.
void apply_debug_level(int level);
