// Module-wide state of the agent bridge. Its constructors run when the shared object is loaded
// and its destructors when it is unloaded; stop has joined every thread of the module by then.
#include "cmd_handler_globals.h"

CmdThreadMap activeCmdThreadMap;
LockMutex procCmdThreadMutex;
CmdConnections cmdConnections;
std::recursive_mutex evtChannelLock;
EventChannels evtChannels;
std::atomic<int32_t> am_cmd_handler_stop{0};
MainThread th_cmd_handler;
std::mutex amReloadLock;
std::mutex amConfigMutex;
int amLastPelkEnable = -1;
std::mutex amGlobalStoreLock;
std::mutex amVmStoreLock;
ParseTurn amParseTurn;
std::recursive_mutex amConfigConvertLock;
CpuLabel cpuLabel;
NotificationStore amNotifications;
size_t amNotificationBytes = 0;
std::mutex amNotificationsLock;
MemoryMaxima processMemoryMaxima;

extern "C" {
uint32_t custom_ipc_conn_timeout = 0;
std::atomic<int32_t> xeld_ipc_conn_timeout{600};
std::atomic<int32_t> timeoutEpsecScanRequest{570};
}
