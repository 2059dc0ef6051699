// The scan control module's side of the metadata utility: the user data of every query and the
// data-type query. One MetaInvUtil per query, on the scanning thread.
#include "scanctrl_metainv.h"

#include "xeld_log.h"

MetaInvPrivateUserData scanctrl_metainv_user_data(SKIOPlugIn *plugin, xeld_scan_result *result,
                                                  const char *path) {
    MetaInvPrivateUserData data{};
    data.plugin = plugin;
    data.scan_result = result;
    data.path = path;
    if (result) {
        data.size = result->size;
        data.file_time = result->modification_time_ns;
    }
    return data;
}

int am_engine_metainv_filetype_query(SKHandle context, SKIOPlugIn *plugin, xeld_scan_result *result,
                                     const char *path, int32_t top_level, int32_t *type,
                                     int32_t *subtype) {
    (void)context;  // the utility finds its own engine context
    MetaInvUtil util;
    MetaInvPrivateUserData data = scanctrl_metainv_user_data(plugin, result, path);
    MetaInvQueryOption option{METAINV_QUERY_FILE_TYPE, top_level ? METAINV_FILE_TYPE_TOP_LEVEL : 0u};
    util.SetPrivateUserData(&data);
    util.SetQueryOption(&option);
    int rc = util.QueryMeta();
    if (rc != 0) {
        XELD_LOG(LOG_ERR, "QueryMeta failed: %d path=%s", rc, path ? path : "");
        return rc;
    }
    int32_t found_type = 0, found_subtype = 0;
    rc = util.GetFileType(&found_type, &found_subtype);
    if (rc != 0) {
        XELD_LOG(LOG_ERR, "GetFileType failed: %d path=%s", rc, path ? path : "");
        return rc;
    }
    if (type) *type = found_type;
    if (subtype) *subtype = found_subtype;
    return 0;
}
