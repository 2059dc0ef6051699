// Helpers of the object-model tests: XML through memory streams, and a capture of the wx log
// (where the agent core reports).
#pragma once

#include <wx/log.h>
#include <wx/mstream.h>

#include <string>
#include <vector>

#include <kva_core/xml_object.h>

inline std::string WriteXml(const KvaCore::XMLObject &object) {
    wxMemoryOutputStream out;
    if (!object.ToXML(out, 0, false))
        return "(ToXML failed)";
    std::string text(out.GetLength(), '\0');
    out.CopyTo(&text[0], text.size());
    return text;
}

inline int ReadXml(KvaCore::XMLObject &object, const std::string &xml) {
    wxMemoryInputStream in(xml.data(), xml.size());
    return object.FromXML(in, nullptr);
}

inline std::string Utf8Of(const wxString &text) {
    const wxScopedCharBuffer bytes = text.utf8_str();
    return std::string(bytes.data(), bytes.length());
}

class LogCapture : public wxLog {
public:
    LogCapture() { m_previous = wxLog::SetActiveTarget(this); }
    ~LogCapture() override { wxLog::SetActiveTarget(m_previous); }

    std::string All() const {
        std::string all;
        for (const std::string &line : lines)
            all += line + "\n";
        return all;
    }

    std::vector<std::string> lines;

protected:
    void DoLogRecord(wxLogLevel, const wxString &msg, const wxLogRecordInfo &) override {
        lines.push_back(Utf8Of(msg));
    }

private:
    wxLog *m_previous;
};
