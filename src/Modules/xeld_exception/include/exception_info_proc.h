// Process exclusion lists: the holder of one exclusion type's lists and the process-wide switches
// that every holder reads. The holders and the switches are changed only under the module's
// configuration lock held for writing, and read by matching under the same lock held for reading.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <string_view>
#include <vector>

// The patterns that matching walks, in order, never one text twice. The index beside the list keeps
// a rebuild of many entries linear: it runs under the write lock while every scan waits. The index
// is one flat table of (hash, position) words, open-addressed: a node-based set cost an allocation
// and a chain of dependent loads per text, and once a list of some thousand entries outgrew the
// processor's cache every entry paid that chain in misses, so the rebuild grew faster than the list.
class ExceptionPatternList {
public:
    typedef std::vector<std::string> Items;

    // Appends each text the list does not hold yet, in order; the texts appended go to *added.
    void AddUniqueAll(const std::vector<std::string_view> &texts, std::vector<std::string_view> *added = nullptr);
    // Appends without the duplicate test (the built-in patterns, into an emptied list).
    void Append(std::string_view text);
    // Keeps the room of both tables for the next rebuild.
    void Clear();

    Items::const_iterator begin() const { return items_.begin(); }
    Items::const_iterator end() const { return items_.end(); }
    size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }

private:
    // The slot that holds text, or the empty slot where its probe ends; the table is never full.
    size_t Probe(std::string_view text, size_t hash, bool find) const;
    void MakeRoom(size_t more);
    void Insert(std::string_view text, size_t hash);

    Items items_;
    std::vector<uint64_t> slots_;  // 0 empty; else the hash's high 32 bits and position + 1 below
};

class ExceptionInfoBase {
public:
    // Bits of enabled_features, from the global configuration's feature mask.
    static constexpr uint32_t kFeatureAm = 1u << 31;
    static constexpr uint32_t kFeatureSap = 1u << 30;
    static constexpr uint32_t kFeatureSensor = 1u << 29;

    static uint32_t enabled_features;
    // The module argument wildcard_exception_enable: 1 on, 0 off, -1 not given (policy decides).
    static int32_t wildcard_exception_ini_enabled;
    // [0] the global configuration's switch, [1] the VM's real-time configuration's (0 with none).
    static int32_t wildcard_exception_policy_enabled[2];

    ExceptionInfoBase() = default;
    virtual ~ExceptionInfoBase();
    ExceptionInfoBase(const ExceptionInfoBase &) = delete;
    ExceptionInfoBase &operator=(const ExceptionInfoBase &) = delete;

    virtual bool IsFeatureOn() const = 0;
    virtual bool IsWildcardExceptEnabledAll() const = 0;
    virtual int32_t IsWildcardExceptEnabledIni() const = 0;
    virtual bool IsWildcardExceptEnabledPolicy() const = 0;
    virtual bool IsWildcardExceptEnabledGlobalPolicy() const = 0;
    virtual bool IsSapOn() const = 0;
    virtual void LoadExceptionIni() = 0;
    virtual void LoadKernelExceptionAll(const std::string &text) = 0;
    virtual void LoadSapDefaultExcept() = 0;

    uint32_t GetCapacity() const { return capacity_; }
    void SetCapacity(uint32_t capacity) { capacity_ = capacity; }
    const std::vector<std::string> &GetPolicyList() const { return policy_list_; }
    void SetPolicyList(std::vector<std::string> list) { policy_list_ = std::move(list); }
    const ExceptionPatternList &GetWildcardList() const { return wildcard_list_; }
    ExceptionPatternList &GetWildcardList() { return wildcard_list_; }
    const std::vector<std::string> &GetIniList() const { return ini_list_; }
    // Empties the policy and wildcard lists; the ini list stays.
    void ClearPolicyLists();

protected:
    uint32_t capacity_ = 0;  // of this type's verdict cache
    std::vector<std::string> policy_list_;
    ExceptionPatternList wildcard_list_;
    std::vector<std::string> ini_list_;
};

// The holder of exclusion type 0, process image paths: one per process (per load of the module).
class ExceptionInfoProc : public ExceptionInfoBase {
public:
    static ExceptionInfoProc *GetInstance();

    bool IsFeatureOn() const override;
    bool IsWildcardExceptEnabledAll() const override;
    int32_t IsWildcardExceptEnabledIni() const override;
    bool IsWildcardExceptEnabledPolicy() const override;
    bool IsWildcardExceptEnabledGlobalPolicy() const override;
    bool IsSapOn() const override;
    void LoadExceptionIni() override;
    void LoadKernelExceptionAll(const std::string &text) override;
    void LoadSapDefaultExcept() override;

private:
    ExceptionInfoProc();
    void LoadIniFile(const std::string &path);
};

// The wildcard lines of one ini file's text, appended to lines; each line or file refused is
// logged with name.
void exception_read_ini_lines(FILE *file, const char *name, std::vector<std::string> *lines);
