// The agent's documents in tests: builders of the VM configuration document ("AmSecurityConfig")
// it pushes (schedules, assignments, scan configurations), global configurations of a given size
// in the shapes of the reader's costs, and the attributes of a record the bridge writes to it.
#pragma once

#include <tinyxml2.h>

#include <stdio.h>

#include <map>
#include <string>
#include <vector>

#include "xeld_config.h"

namespace xeld_test {

// A global configuration of about n bytes: one long text attribute (the root certificates).
inline std::string LongTextPush(size_t n) {
    const std::string head = "<AmGlobalConfig agentVersion=\"20.0.1.1234\" sysRootCA=\"";
    const std::string tail = "\"><Features><Feature name=\"AM\" state=\"1\"/></Features></AmGlobalConfig>";
    return head + std::string(n - head.size() - tail.size(), 'C') + tail;
}

// A global configuration of about n bytes: one item repeated between open and close.
inline std::string ListPush(size_t n, const std::string &open, const std::string &item, const std::string &close) {
    const std::string head = "<AmGlobalConfig agentVersion=\"20.0.1.1234\">" + open;
    const std::string tail = close + "<Features><Feature name=\"AM\" state=\"1\"/></Features></AmGlobalConfig>";
    std::string doc = head;
    doc.reserve(n + item.size());
    while (doc.size() + tail.size() + item.size() <= n) doc += item;
    return doc + tail;
}

// The shapes whose elements are smallest against what a parsed element costs.
inline std::string UnknownElementsPush(size_t n) { return ListPush(n, "", "<Unknown/>", ""); }
inline std::string FeaturesPush(size_t n) {
    return ListPush(n, "<Features>", "<Feature name=\"AM\" state=\"1\"/>", "</Features>");
}
inline std::string ProxiesPush(size_t n) {
    return ListPush(n, "<ProxyConfigurations>", "<ProxyConfiguration id=\"1\" password=\"p\"/>",
                    "</ProxyConfigurations>");
}

inline std::string VmDocument(const std::string &inner) {
    return "<AmSecurityConfig tenantId='7'>" + inner + "</AmSecurityConfig>";
}

// The largest real lists, count entries each: a numbered 40-digit hex text for the i-th.
inline std::string Sha1Of(size_t i) {
    char sha1[41];
    snprintf(sha1, sizeof sha1, "%040zx", i);
    return sha1;
}
// Command line exceptions of 73 bytes.
inline std::string CmdLineExceptionsPush(size_t count) {
    std::string items;
    char item[128];
    for (size_t i = 0; i < count; i++) {
        snprintf(item, sizeof item, "<CmdLineException subjectImg=\"/usr/bin/python3\" cmd=\"python3 job%06zu\"/>", i);
        items += item;
    }
    return VmDocument("<BehaviorMonitoringSetting><CmdLineExceptions>" + items +
                      "</CmdLineExceptions></BehaviorMonitoringSetting>");
}
// Certificates by their SHA-1 only.
inline std::string ExclusionCertsPush(size_t count) {
    std::string items;
    for (size_t i = 0; i < count; i++) items += "<AMExclusionCert sha1=\"" + Sha1Of(i) + "\"/>";
    return VmDocument("<AMCertExclusion enable=\"true\"><AMExclusionCerts>" + items +
                      "</AMExclusionCerts></AMCertExclusion>");
}
// File lists of one entry each.
inline std::string ScanFileListsPush(size_t count) {
    std::string items;
    for (size_t i = 0; i < count; i++)
        items += "<ScanFileList id=\"" + std::to_string(i) + "\" name=\"list\" items=\"/srv/data/file.bin\"/>";
    return VmDocument("<ScanFileLists>" + items + "</ScanFileLists>");
}
// Compact suspicious objects of about 100 bytes, each with the attributes given after its own.
inline std::string SuspiciousObjectsPush(size_t count, const std::string &more = "") {
    std::string items;
    for (size_t i = 0; i < count; i++)
        items += "<SuspiciousObject id=\"" + std::to_string(i) + "\" sha1=\"" + Sha1Of(i) +
                 "\" detectedAction=\"2\" expireTime=\"-1\"" + more + "/>";
    return "<AmGlobalConfig agentVersion=\"20.0.1.1234\"><SuspiciousObjects>" + items +
           "</SuspiciousObjects><Features><Feature name=\"AM\" state=\"1\"/></Features></AmGlobalConfig>";
}

// An hours text active from hour `from` up to, not including, `to`, of `length` characters.
inline std::string Hours(int from, int to, int length = XELD_HOURS_PER_WEEK) {
    std::string hours((size_t)length, '0');
    for (int h = from; h < to && h < length; h++) hours[(size_t)h] = '1';
    return hours;
}

inline std::string Schedule(int id, const std::string &hours) {
    return "<Schedules><Schedule id='" + std::to_string(id) + "' items='" + hours + "'/></Schedules>";
}

inline std::string Assignment(int config, int type, int priority = 0, int schedule = 0) {
    return "<AntiMalwareAssignment antiMalwareId='" + std::to_string(config) + "' antiMalwareType='" +
           std::to_string(type) + "' antiMalwareRealTimePriority='" + std::to_string(priority) +
           "' antiMalwareRealTimeScheduleId='" + std::to_string(schedule) + "'/>";
}

inline std::string Configs(const std::vector<int> &ids, const std::string &attributes = "") {
    std::string items;
    for (int id : ids) items += "<AntiMalware id='" + std::to_string(id) + "' " + attributes + "/>";
    return "<AntiMalwares>" + items + "</AntiMalwares>";
}

// The root element's name (under "") and its attributes; empty when the body is not XML.
inline std::map<std::string, std::string> RecordAttributes(const std::string &xml) {
    std::map<std::string, std::string> all;
    tinyxml2::XMLDocument doc;
    if (doc.Parse(xml.data(), xml.size()) != tinyxml2::XML_SUCCESS) return all;
    all[""] = doc.RootElement()->Name();
    for (const tinyxml2::XMLAttribute *a = doc.RootElement()->FirstAttribute(); a; a = a->Next())
        all[a->Name()] = a->Value();
    return all;
}

}  // namespace xeld_test
