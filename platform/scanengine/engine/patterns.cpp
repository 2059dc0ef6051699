// Pattern files of the stand-in engine ("prefix.NNN", a line format of our own, see README.md),
// the pattern calls and the custom detection lists. A context's patterns are replaced whole,
// never changed in place, so contexts sharing them and scans running on them see no change.
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <sstream>

#include "engine.h"

namespace sk {
namespace {

// Accepts text only when the whole of it is one decimal number from low to high, both included. On
// refusal value keeps what it held, so a caller must test the result before using it.
bool parse_int(const std::string &text, int64_t low, int64_t high, int64_t &value) {
    // strtoll finds no digits in an empty string, answers 0 and leaves end on the terminator, so
    // without this test "" would pass as the number 0.
    if (text.empty())
        return false;
    // strtoll reports overflow through errno and does not reset it on success; a value left by an
    // earlier call would make a good number look out of range.
    errno = 0;
    char *end = NULL;
    long long v = strtoll(text.c_str(), &end, 10);
    // end stops at the first character that is not part of the number, so "12x" is refused here
    // rather than read as 12.
    if (errno != 0 || *end != '\0' || v < low || v > high)
        return false;
    value = v;
    return true;
}

// Two digits make one byte, high digit first: "4d5A" gives 0x4d, 0x5a. Bytes are appended without
// clearing, so the caller passes an empty vector, and a bad digit halfway leaves the earlier bytes
// in it.
bool parse_hex(const std::string &text, Bytes &bytes) {
    if (text.empty() || text.size() % 2 != 0)
        return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        char pair[3] = {text[i], text[i + 1], '\0'};
        // Both characters are tested because strtoul by itself also takes a sign or leading space:
        // "+f" would become 15. The cast keeps a negative char out of isxdigit, which is undefined
        // for it.
        if (!isxdigit(static_cast<unsigned char>(pair[0])) || !isxdigit(static_cast<unsigned char>(pair[1])))
            return false;
        bytes.push_back(static_cast<uint8_t>(strtoul(pair, NULL, 16)));
    }
    return true;
}

// The list source of a "vkf=NAME:ACTION" or "udf=NAME:ACTION" option.
bool parse_source(const std::string &value, int32_t type, ListSource &source) {
    // Splitting at the last colon lets the name contain colons: "a:b:3" is the name "a:b" with
    // action 3. A missing colon, an empty name or an action outside 0 to 65535 is refused.
    size_t colon = value.rfind(':');
    int64_t action;
    if (colon == std::string::npos || colon == 0 || !parse_int(value.substr(colon + 1), 0, 65535, action))
        return false;
    source = {type, value.substr(0, colon), static_cast<int32_t>(action)};
    return true;
}

// Applies one word of a sig line to sig. Words without '=' are switches and words with it carry a
// value; the two sets do not mix, so "clean=1" and a bare "delay" are both refused.
bool parse_option(const std::string &option, Signature &sig) {
    // The first '=' ends the key, so a value may hold more of them: "hold=/tmp/a=b" gives the
    // value "/tmp/a=b".
    size_t eq = option.find('=');
    std::string key = option.substr(0, eq), value = eq == std::string::npos ? "" : option.substr(eq + 1);
    int64_t n;
    if (eq == std::string::npos) {
        if (key == "clean")
            sig.cleanable = true;
        else if (key == "short")
            sig.short_info = true;
        else
            return false;
        return true;
    }
    if (key == "status" || key == "error") {
        // A status must be negative. "status=-5" and "error=-5" store the same number and differ
        // in status_as_error; if a line has both, the later one replaces the earlier.
        if (!parse_int(value, INT32_MIN, -1, n))
            return false;
        sig.reports_status = true;
        sig.status_as_error = key == "error";
        sig.status = static_cast<int32_t>(n);
    } else if (key == "delay") {
        if (!parse_int(value, 0, 60000, n))
            return false;
        sig.delay_ms = static_cast<int32_t>(n);
    } else if (key == "hold") {
        if (value.empty())
            return false;
        sig.hold = value;
    } else if (key == "long") {
        if (value.empty())
            return false;
        sig.long_name = value;
    } else if (key == "vkf" || key == "udf") {
        ListSource source;
        if (!parse_source(value, key == "vkf" ? SK_SOURCE_MAKER_LIST : SK_SOURCE_USER_LIST, source))
            return false;
        // Unlike the other valued options, which overwrite, vkf and udf add up: each accepted one
        // appends a source, in the order written on the line.
        sig.sources.push_back(source);
    } else {
        return false;
    }
    return true;
}

// One line's words into the family; the cause of a refusal in error.
bool parse_line(const std::vector<std::string> &words, int32_t number, Family &family, bool &has_version,
                std::string &error) {
    // Sets the cause and yields false in one expression. The cause carries no position;
    // parse_patterns puts the file name and line number in front of it.
    auto refuse = [&error](const std::string &cause) {
        error = cause;
        return false;
    };
    // words must not be empty; parse_patterns skips blank lines before calling.
    const std::string &keyword = words[0];
    int64_t a, b, c;
    if (keyword == "version") {
        if (words.size() != 2 || !parse_int(words[1], 0, INT64_MAX / 2, a))
            return refuse("version takes one number");
        if (has_version)
            return refuse("a second version");
        // The hundreds, thousands and ten-thousands digits of the version must equal the file's
        // three-digit number: 1234500 / 100 is 12345, and 12345 % 1000 is 345, so that version
        // belongs in a file numbered 345.
        if ((a / 100) % 1000 != number)
            return refuse("version " + words[1] + " does not match the file number");
        family.version = a;
        has_version = true;
        return true;
    }
    // Any other keyword needs an accepted version line before it, so a file with the wrong number
    // is refused before its majors, signatures or types are stored.
    if (!has_version)
        return refuse("the version comes first");
    if (keyword == "major") {
        if (words.size() != 3 || !parse_int(words[1], 0, 65535, a))
            return refuse("major takes an id and a name");
        // The name must leave room for its terminator: the copy below writes the characters alone
        // and relies on the zeroed struct for the ending '\0', which the strcmp and == comparisons
        // of mt_Name need.
        if (words[2].size() >= SK_MAJOR_NAME_SIZE)
            return refuse("major type name longer than 17 characters");
        // Names must be unique within the file because signatures refer to a major type by name;
        // the same id under two names is accepted.
        for (const SKMajorType &m : family.majors)
            if (words[2] == m.mt_Name)
                return refuse("major type " + words[2] + " twice");
        SKMajorType major = {};
        major.mt_Id = static_cast<uint16_t>(a);
        memcpy(major.mt_Name, words[2].c_str(), words[2].size());
        family.majors.push_back(major);
        return true;
    }
    if (keyword == "sig") {
        // Seven words are the keyword and its six required fields, words[1] to words[6]; whatever
        // follows from words[7] on is read as options.
        if (words.size() < 7)
            return refuse("sig takes name, hex bytes, major type, two actions and a level");
        Signature sig;
        sig.name = words[1];
        if (!parse_hex(words[2], sig.bytes))
            return refuse("bad hex bytes");
        sig.major = words[3];
        // The search covers this family alone, so a major type must be declared in the same file
        // and above the signatures that use it, even if another loaded family has it.
        if (std::none_of(family.majors.begin(), family.majors.end(),
                         [&](const SKMajorType &m) { return sig.major == m.mt_Name; }))
            return refuse("unknown major type " + sig.major);
        // The ranges match the fields the numbers go into, so the casts below lose nothing.
        if (!parse_int(words[4], 0, 65535, a) || !parse_int(words[5], 0, 65535, b) ||
            !parse_int(words[6], INT32_MIN, INT32_MAX, c))
            return refuse("bad action or level");
        sig.action1 = static_cast<uint16_t>(a);
        sig.action2 = static_cast<uint16_t>(b);
        sig.level = static_cast<int32_t>(c);
        for (size_t i = 7; i < words.size(); i++)
            if (!parse_option(words[i], sig))
                return refuse("bad option " + words[i]);
        // Stored after the last option has passed, so a refused line leaves no half-filled
        // signature. A repeated name is not refused here.
        family.signatures.push_back(std::move(sig));
        return true;
    }
    if (keyword == "type") {
        // The numbers are held to 16 bits although TypeRule stores 32.
        if (words.size() != 4 || !parse_int(words[2], INT16_MIN, INT16_MAX, a) ||
            !parse_int(words[3], INT16_MIN, INT16_MAX, b))
            return refuse("type takes a name, a type and a subtype");
        family.types.push_back({words[1], static_cast<int32_t>(a), static_cast<int32_t>(b)});
        return true;
    }
    return refuse("unknown line " + keyword);
}

// The length is tested first, so the three reads stay inside the string, and a longer ending such
// as "345.bak" is turned away.
bool is_digits3(const char *text) {
    return strlen(text) == 3 && isdigit(static_cast<unsigned char>(text[0])) &&
           isdigit(static_cast<unsigned char>(text[1])) && isdigit(static_cast<unsigned char>(text[2]));
}

}  // namespace

// The first match in load order wins, so a name present in two families, or twice in one, resolves
// to the earliest. The pointer leads into the family's own vector: keep the Patterns, or a
// snapshot holding it, while using it.
const Signature *Patterns::signature(const std::string &name) const {
    for (const auto &family : families)
        for (const Signature &sig : family->signatures)
            if (sig.name == name)
                return &sig;
    return nullptr;
}

// A rule matches the full member name or the part after the last '/': "docs/a.bin" is met by a
// rule for "docs/a.bin" or for "a.bin". Whichever comes first in load order is taken, not the more
// specific one.
const TypeRule *Patterns::type_rule(const std::string &name) const {
    std::string base = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
    for (const auto &family : families)
        for (const TypeRule &rule : family->types)
            if (rule.name == name || rule.name == base)
                return &rule;
    return nullptr;
}

// The prefix has to include the separator: with "abc." the file "abc.345" leaves "345" and is
// listed, while with "abc" it leaves ".345" and is not. A directory that cannot be opened gives an
// empty list, the same as one without matches.
std::vector<std::pair<std::string, int32_t>> pattern_files(const std::string &directory, const std::string &prefix) {
    std::vector<std::pair<std::string, int32_t>> files;
    DIR *dir = opendir(directory.c_str());
    if (dir == NULL)
        return files;
    while (struct dirent *entry = readdir(dir)) {
        // strncmp comes first because a match proves the name is at least as long as the prefix,
        // which makes the pointer past the prefix valid. File kind is not looked at here;
        // read_pattern_file does that.
        if (strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0 && is_digits3(entry->d_name + prefix.size()))
            files.emplace_back(entry->d_name, atoi(entry->d_name + prefix.size()));
    }
    closedir(dir);
    std::sort(files.begin(), files.end(), [](const auto &x, const auto &y) { return x.second > y.second; });
    return files;
}

// Chooses by number without opening the file, so a damaged newest file is still the answer. On
// false, file_name and number are left as they were.
bool newest_pattern_file(const std::string &directory, const std::string &prefix, std::string &file_name,
                         int32_t &number) {
    auto files = pattern_files(directory, prefix);
    if (files.empty())
        return false;
    file_name = files[0].first;
    number = files[0].second;
    return true;
}

// The longest line a pattern file holds with room; a longer one is refused unsplit.
const size_t kPatternLineMax = 64 * 1024;

bool parse_patterns(const std::string &text, const std::string &file_name, const std::string &prefix,
                    Family &family, std::string &error) {
    // The reset drops whatever the caller's family held. A refusal later on leaves it partly
    // filled, so its content counts only when true is returned.
    family = Family();
    family.prefix = prefix;
    family.file_name = file_name;
    // The minimum keeps the pointer inside file_name when it is shorter than the prefix; atoi then
    // sees an empty string and gives 0.
    int32_t number = atoi(file_name.c_str() + std::min(prefix.size(), file_name.size()));
    bool has_version = false;
    size_t begin = 0;
    for (int line_number = 1; begin < text.size(); line_number++) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos)
            end = text.size();
        size_t length = end - begin;
        // Removed before the length test, so files with CRLF line ends parse the same and the '\r'
        // does not count towards the limit.
        if (length > 0 && text[begin + length - 1] == '\r')
            length--;
        const size_t at = begin;
        // Moved on before the skips below, so that continue cannot repeat a line. On a last line
        // without '\n' this becomes size + 1, which ends the loop.
        begin = end + 1;
        if (length > kPatternLineMax) {
            error = file_name + ":" + std::to_string(line_number) + ": line too long";
            return false;
        }
        std::istringstream split(text.substr(at, length));
        std::vector<std::string> words;
        for (std::string word; split >> word;)
            words.push_back(word);
        // Blank and comment lines still count in line_number. A '#' matters at the start of the
        // first word; further along a line it is ordinary text and would be refused as a bad
        // option.
        if (words.empty() || words[0][0] == '#')
            continue;
        std::string cause;
        if (!parse_line(words, number, family, has_version, cause)) {
            error = file_name + ":" + std::to_string(line_number) + ": " + cause;
            return false;
        }
    }
    // Reached by an empty file or one with nothing but comments; any other keyword without a
    // version has already been refused in parse_line.
    if (!has_version) {
        error = file_name + ": no version";
        return false;
    }
    return true;
}

// Through one descriptor, opened without waiting (a FIFO there held the reader), kept only for a
// regular file within SK_PATTERN_FILE_MAX (a device there, or a huge sparse file, was read
// without end), and read once into the text the parser reads in place.
bool read_pattern_file(const std::string &directory, const std::string &file_name, const std::string &prefix,
                       Family &family, std::string &error) {
    const int fd = open((directory + "/" + file_name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = file_name + ": cannot be opened";
        return false;
    }
    // Checked on the open descriptor rather than on the path, so the file examined is the one read
    // even if the name is replaced in between.
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        error = file_name + ": not a regular file";
        return false;
    }
    if (st.st_size > SK_PATTERN_FILE_MAX) {
        close(fd);
        error = file_name + ": larger than " + std::to_string(SK_PATTERN_FILE_MAX) + " bytes";
        return false;
    }
    std::string text((size_t)st.st_size, '\0');
    size_t got = 0;
    // read may return fewer bytes than asked, so the loop continues from got. The buffer has the
    // size seen by fstat, so bytes appended to the file since then are not read.
    while (got < text.size()) {
        const ssize_t n = read(fd, &text[got], text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    close(fd);
    text.resize(got);  // a file cut meanwhile is read as it now is
    return parse_patterns(text, file_name, prefix, family, error);
}

}  // namespace sk

using namespace sk;

extern "C" {

// Stores the directory without looking at it; a wrong one shows up later, when SKReadVirusPattern
// finds no file and answers SK_RC_NOT_FOUND.
int SKSetPatternPath(SKHandle context, const char *directory) {
    Call call("SKSetPatternPath");
    call.ctx(context).text("dir", directory);
    if (int rc = call.injected())
        return call.done(rc);
    if (directory == NULL || *directory == '\0')
        return call.done(SK_RC_BAD_PARAMETER);
    auto c = find_context(context);
    if (!c)
        return call.done(SK_RC_BAD_CONTEXT);
    std::lock_guard<std::mutex> lock(c->mutex);
    // own_settings needs the mutex held and copies settings that are shared, so children and
    // running scans keep the old path.
    c->own_settings().pattern_path = directory;
    return call.done(SK_RC_OK);
}

// Works without a context. With validate set it walks from the newest file to older ones and
// returns the first that parses; otherwise it returns the newest by name, unread. pd_Status tells
// them apart: 0 parsed, 1 not checked.
int SKGetLastPattern(const char *directory, const char *family, SKPatternDesc *desc, int32_t validate) {
    Call call("SKGetLastPattern");
    call.text("dir", directory).text("family", family).num("validate", validate);
    if (int rc = call.injected())
        return call.done(rc);
    if (directory == NULL || family == NULL || desc == NULL)
        return call.done(SK_RC_BAD_PARAMETER);
    for (const auto &file : pattern_files(directory, family)) {
        int32_t status = 1;
        if (validate) {
            Family loaded;
            std::string error;
            if (!read_pattern_file(directory, file.first, family, loaded, error)) {
                // The cause goes to the trace and the search moves on: if 345 is broken and 344
                // parses, 344 is returned. desc is not written until a file is chosen.
                call.note(error);
                continue;
            }
            status = 0;
        }
        memset(desc, 0, sizeof *desc);
        snprintf(desc->pd_FileName, sizeof desc->pd_FileName, "%s", file.first.c_str());
        desc->pd_Number = file.second;
        desc->pd_Status = status;
        return call.text("file", desc->pd_FileName).done(SK_RC_OK);
    }
    return call.done(SK_RC_NOT_FOUND);
}

int SKFindNewestPattern(SKHandle context, const char *directory, const char *family,
                        char file_name[SK_PATTERN_NAME_MAX]) {
    Call call("SKFindNewestPattern");
    call.ctx(context).text("dir", directory).text("family", family);
    if (int rc = call.injected())
        return call.done(rc);
    if (directory == NULL || family == NULL || file_name == NULL)
        return call.done(SK_RC_BAD_PARAMETER);
    // The context is only tested for being live; the search uses the directory argument, not the
    // context's pattern path.
    if (!find_context(context))
        return call.done(SK_RC_BAD_CONTEXT);
    std::string name;
    int32_t number;
    if (!newest_pattern_file(directory, family, name, number))
        return call.done(SK_RC_NOT_FOUND);
    snprintf(file_name, SK_PATTERN_NAME_MAX, "%s", name.c_str());
    return call.text("file", file_name).done(SK_RC_OK);
}

// Gives a context its patterns in one of two ways: a non-zero source shares that context's whole
// set, replacing the target's own and ignoring family and cookie; source 0 loads the newest file
// of one family and merges it into the set. On failure the context keeps what it had.
int SKReadVirusPattern(SKHandle context, SKHandle source, const char *family, int64_t *cookie) {
    Call call("SKReadVirusPattern");
    call.ctx(context).num("source", source).text("family", family);
    if (int rc = call.injected())
        return call.done(rc);
    auto c = find_context(context);
    if (!c)
        return call.done(SK_RC_BAD_CONTEXT);
    if (source != 0) {
        auto s = find_context(source);
        if (!s)
            return call.note("unknown source").done(SK_RC_BAD_CONTEXT);
        // The source's pointer is taken in a block of its own so that its lock is released before
        // the target's is taken. Holding both could deadlock two opposite calls, or one call whose
        // source and context are the same.
        std::shared_ptr<const Patterns> shared;
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            shared = s->patterns;
        }
        if (!shared)
            return call.done(SK_RC_NO_PATTERN);
        std::lock_guard<std::mutex> lock(c->mutex);
        c->patterns = shared;
        return call.done(SK_RC_OK);
    }
    if (family == NULL || *family == '\0')
        return call.done(SK_RC_BAD_PARAMETER);
    std::string directory;
    {
        // The path is copied out under the lock, so searching the directory and parsing the file
        // do not block other calls on this context.
        std::lock_guard<std::mutex> lock(c->mutex);
        directory = c->settings->pattern_path;
    }
    std::string file_name;
    int32_t number;
    if (!newest_pattern_file(directory, family, file_name, number))
        return call.done(SK_RC_NOT_FOUND);
    auto loaded = std::make_shared<Family>();
    std::string error;
    if (!read_pattern_file(directory, file_name, family, *loaded, error))
        return call.note(error).done(SK_RC_BAD_PATTERN);
    // Locked again only after parsing. The copy starts from the patterns held now, not those held
    // before the read, so a family or list another thread loaded meanwhile is kept.
    std::lock_guard<std::mutex> lock(c->mutex);
    // The copy duplicates the pointers to the families, not their signatures, but it does copy the
    // detection lists.
    auto next = c->patterns ? std::make_shared<Patterns>(*c->patterns) : std::make_shared<Patterns>();
    auto same = std::find_if(next->families.begin(), next->families.end(),
                             [&](const auto &f) { return f->prefix == family; });
    // A reloaded family takes its old place in the vector. Since lookups go in load order,
    // appending it instead would change which of two equally named signatures is found.
    if (same != next->families.end())
        *same = loaded;
    else
        next->families.push_back(loaded);
    c->patterns = next;
    if (cookie != NULL)
        *cookie = static_cast<int64_t>(next->families.size());
    return call.text("file", file_name.c_str()).num("version", loaded->version).done(SK_RC_OK);
}

int SKGetPatternProperty(SKHandle context, uint32_t id, const char *family, void *value) {
    Call call("SKGetPatternProperty");
    call.ctx(context).hex("id", id).text("family", family);
    Snapshot s;
    // The snapshot keeps settings and patterns alive, so the rest runs without the lock, even
    // through the file read below.
    if (int rc = begin(call, context, s))
        return call.done(rc);
    if (value == NULL)
        return call.done(SK_RC_BAD_PARAMETER);
    if (id == SK_PTN_PROPERTY_VERSION) {
        if (family == NULL)
            return call.done(SK_RC_BAD_PARAMETER);
        int64_t *version = static_cast<int64_t *>(value);
        // A loaded family answers first, with the version scans use, even if a newer file has
        // since appeared on disk. The directory is read when the family is not loaded, and nothing
        // is loaded by it.
        if (s.patterns)
            for (const auto &f : s.patterns->families)
                if (f->prefix == family) {
                    *version = f->version;
                    return call.num("version", *version).done(SK_RC_OK);
                }
        std::string file_name;
        int32_t number;
        Family newest;
        std::string error;
        if (!newest_pattern_file(s.settings->pattern_path, family, file_name, number))
            return call.done(SK_RC_NOT_FOUND);
        if (!read_pattern_file(s.settings->pattern_path, file_name, family, newest, error))
            return call.note(error).done(SK_RC_BAD_PATTERN);
        *version = newest.version;
        return call.num("version", *version).done(SK_RC_OK);
    }
    if (id == SK_PTN_PROPERTY_MAJOR_TYPES) {
        // Joined over the families by name; where two share a name, the entry of the earlier
        // loaded one, with its id, is kept.
        std::vector<SKMajorType> majors;
        if (s.patterns)
            for (const auto &f : s.patterns->families)
                for (const SKMajorType &m : f->majors)
                    if (std::none_of(majors.begin(), majors.end(),
                                     [&](const SKMajorType &k) { return strcmp(k.mt_Name, m.mt_Name) == 0; }))
                        majors.push_back(m);
        SKMajorTypeList *list = static_cast<SKMajorTypeList *>(value);
        // A count of 0 asks for the number of entries and leaves the buffer alone; the caller then
        // allocates and calls again with that count.
        if (list->ml_Count == 0) {
            list->ml_Count = static_cast<int32_t>(majors.size());
            return call.num("count", list->ml_Count).done(SK_RC_OK);
        }
        if (list->ml_Count < 0 || list->ml_Buffer == NULL)
            return call.done(SK_RC_BAD_PARAMETER);
        // At most the caller's count is copied and the number copied is written back: with 5 types
        // and a count of 3, three are copied and the count stays 3, with no sign that two were
        // left out.
        size_t n = std::min(majors.size(), static_cast<size_t>(list->ml_Count));
        std::copy(majors.begin(), majors.begin() + n, list->ml_Buffer);
        list->ml_Count = static_cast<int32_t>(n);
        return call.num("count", list->ml_Count).done(SK_RC_OK);
    }
    return call.done(SK_RC_BAD_PARAMETER);
}

int SKGetVirusPropertyByName(SKHandle context, const char *name, uint32_t query, int32_t reserved,
                             void *property) {
    Call call("SKGetVirusPropertyByName");
    call.ctx(context).text("name", name).hex("query", query);
    (void)reserved;
    Snapshot s;
    if (int rc = begin(call, context, s))
        return call.done(rc);
    // Major is the one query accepted, and it fixes what property points to: the caller must
    // supply room for a whole SKVirusProperty.
    if (name == NULL || property == NULL || query != SK_VPN_QUERY_MAJOR)
        return call.done(SK_RC_BAD_PARAMETER);
    // sig points into the patterns held by s and stays valid until the function returns, even if
    // another thread replaces the context's patterns.
    const Signature *sig = s.patterns ? s.patterns->signature(name) : nullptr;
    if (sig == nullptr)
        return call.done(SK_RC_NOT_FOUND);
    SKVirusProperty *p = static_cast<SKVirusProperty *>(property);
    memset(p, 0, sizeof *p);
    p->vp_Action1 = sig->action1;
    p->vp_Action2 = sig->action2;
    snprintf(p->vp_MajorName, sizeof p->vp_MajorName, "%s", sig->major.c_str());
    return call.done(SK_RC_OK);
}

int SKGetVirusCount(SKHandle context, int32_t *count) {
    Call call("SKGetVirusCount");
    call.ctx(context);
    Snapshot s;
    if (int rc = begin(call, context, s))
        return call.done(rc);
    if (count == NULL)
        return call.done(SK_RC_BAD_PARAMETER);
    *count = 0;
    // A context without patterns gives 0 and SK_RC_OK. This adds up entries, not distinct names,
    // so a name in two families counts twice.
    if (s.patterns)
        for (const auto &f : s.patterns->families)
            *count += static_cast<int32_t>(f->signatures.size());
    return call.num("count", *count).done(SK_RC_OK);
}

// Reads a packed list, a header followed by its entries, and replaces the context's list of that
// source type. The other list and the families are carried over, and a count of 0 leaves the list
// empty.
int SKLoadVaskenList(SKHandle context, uint32_t size, const void *list) {
    Call call("SKLoadVaskenList");
    call.ctx(context).num("size", size);
    if (int rc = call.injected())
        return call.done(rc);
    auto c = find_context(context);
    if (!c)
        return call.done(SK_RC_BAD_CONTEXT);
    // Size is tested before the header is copied, so a buffer too short for one is not read.
    if (list == NULL || size < sizeof(SKVaskenListHeader))
        return call.done(SK_RC_BAD_LIST);
    SKVaskenListHeader header;
    // Copied out rather than read through a cast pointer, since the caller's buffer need not be
    // aligned for the struct; the entries are treated the same way.
    memcpy(&header, list, sizeof header);
    call.num("header", header.lh_HeaderSize).num("count", header.lh_Count).num("version", header.lh_Version)
        .num("source", header.lh_SourceType);
    // Computed in 64 bits because a large 32-bit count times the entry size could wrap round to a
    // small number that happens to equal size.
    uint64_t expected = sizeof header + static_cast<uint64_t>(sizeof(SKVaskenListEntry)) * header.lh_Count;
    // The exact size match is what keeps the entry loop inside the buffer, and the source type
    // test is what makes it a valid index into lists below.
    if (header.lh_HeaderSize != sizeof header || header.lh_Version != 1 || expected != size ||
        (header.lh_SourceType != SK_SOURCE_MAKER_LIST && header.lh_SourceType != SK_SOURCE_USER_LIST))
        return call.done(SK_RC_BAD_LIST);
    std::vector<ListEntry> entries;
    const uint8_t *at = static_cast<const uint8_t *>(list) + sizeof header;
    for (uint32_t i = 0; i < header.lh_Count; i++, at += sizeof(SKVaskenListEntry)) {
        SKVaskenListEntry e;
        memcpy(&e, at, sizeof e);
        ListEntry entry;
        memcpy(entry.sha1.data(), e.le_SHA1, 20);
        entry.action = e.le_Action;
        // strnlen stops at the field's end, so a name that fills le_Name without a terminator is
        // taken whole and nothing beyond it is read.
        entry.name.assign(e.le_Name, strnlen(e.le_Name, sizeof e.le_Name));
        entries.push_back(entry);
    }
    // The entries are built before locking, so the lock covers just the copy and the swap. Scans
    // already running keep the list in their snapshot.
    std::lock_guard<std::mutex> lock(c->mutex);
    auto next = c->patterns ? std::make_shared<Patterns>(*c->patterns) : std::make_shared<Patterns>();
    next->lists[header.lh_SourceType] = std::move(entries);
    c->patterns = next;
    return call.done(SK_RC_OK);
}

}  // extern "C"
