// Archives and CD images through libarchive.  The library reads archives
// from the start on, member after member, so one reader is kept open as a
// cursor: members read in their stored order (as a walk of the tree mostly
// reads them) cost one pass; a member before the cursor opens the archive
// again.  A member is unpacked into memory once, up to
// kContainerMemberByteLimit bytes, and the last few are kept; a longer one
// is unpacked whole only into a sink of its own, on from where its
// unpacking into memory left the cursor when it can.  Every byte taken
// from the source and every byte unpacked counts against the work budget,
// the archive's own or that of the container it was found in, so that no
// archive, however made and however deep in others, costs more than a
// bounded multiple of the outermost one's size.  What the budget, the
// member limit or damage keeps from being read, the archive says
// (Container::Gap).

#include <errno.h>
#include <locale.h>
#include <stdio.h>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/host/containers/ContainerReaders.h"

namespace {

constexpr size_t kReadBlock = 64 * 1024;
constexpr uint8_t kDirectoryAttribute = 0x10;
constexpr uint8_t kArchiveAttribute = 0x20;
constexpr uint8_t kReadOnlyAttribute = 0x01;
// 1980-01-01 00:00:00, the first moment DOS can stamp.
constexpr uint32_t kEarliestDosStamp = (1u << 21 | 1u << 16);

// The library hands out names in the characters of the current locale:
// while it works, this thread's locale is UTF-8 whatever the program's is,
// so that a member named in UTF-8 keeps its name.
class Utf8NamesWhileReading {
public:
    Utf8NamesWhileReading() {
        static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        if (utf8 != static_cast<locale_t>(nullptr)) m_before = uselocale(utf8);
    }
    ~Utf8NamesWhileReading() {
        if (m_before != static_cast<locale_t>(nullptr)) uselocale(m_before);
    }
    Utf8NamesWhileReading(const Utf8NamesWhileReading&) = delete;
    Utf8NamesWhileReading& operator=(const Utf8NamesWhileReading&) = delete;

private:
    locale_t m_before = static_cast<locale_t>(nullptr);
};

struct CachedMember {
    uint64_t CachedKey = 0;
    std::vector<uint8_t> CachedBytes;
    // Why the bytes end before the member does; None when they do not.
    ReadingGap CachedShortBy = ReadingGap::None;
};

class ArchiveContainer final : public Container {
public:
    ArchiveContainer(SharedByteSource source, ContainerFormat format, const ContainerOpening& opening)
        : Container(opening.OpeningBudget, opening.OpeningBudgetRole, source->Length()),
          m_source(std::move(source)),
          m_format(format) {}
    ~ArchiveContainer() override { CloseCursor(); }
    ArchiveContainer(const ArchiveContainer&) = delete;
    ArchiveContainer& operator=(const ArchiveContainer&) = delete;

    [[nodiscard]] bool Open();

    ContainerFormat Format() const override { return m_format; }
    const ContainerTree& Tree() const override { return m_tree; }
    HostAttempt ReadMember(ContainerNodeIndex node, uint64_t offset, uint8_t* bytes, size_t count,
                           size_t& read) override;
    bool IsMemberHeldInPart(ContainerNodeIndex node) const override {
        return m_tree.Node(node).NodeFullSize > kContainerMemberByteLimit;
    }
    HostAttempt UnpackMember(ContainerNodeIndex node, ContainerMemberSink& sink) override;
    // An archive or a CD has no free space, as MSCDEX reports for a CD.
    ContainerFreeSpace FreeSpace() override {
        uint64_t sectors = m_source->Length() / 2048;
        return ContainerFreeSpace{2048, 1, 0, sectors};
    }

private:
    static la_ssize_t ReadBlock(struct archive*, void* self, const void** buffer);
    static la_int64_t SeekTo(struct archive*, void* self, la_int64_t offset, int whence);
    static la_int64_t SkipBy(struct archive*, void* self, la_int64_t request);

    [[nodiscard]] bool OpenCursor();
    void CloseCursor();
    [[nodiscard]] bool IsOverBudget() const { return WorkBudget()->IsSpent(); }
    void ChargeWork(uint64_t work) { WorkBudget()->Charge(work); }
    // Why the cursor's last read of data failed: the budget spent, the
    // source's own reason, or damage in the archive itself.
    [[nodiscard]] ReadingGap CursorFailureGap() const {
        if (IsOverBudget()) return ReadingGap::WorkBudget;
        return m_cursorSourceFailed ? m_source->ReadFailureGap() : ReadingGap::Damaged;
    }
    // Whether passing a member's data is a seek in the source, rather than
    // unpacking it: members stored one after the other with their lengths
    // in their headers, and no compression around the whole archive.
    [[nodiscard]] bool SkipIsSeek() const;
    [[nodiscard]] bool PassData();
    [[nodiscard]] bool ReadHeaderAt(uint64_t key);
    void AddEntry(struct archive_entry* entry, uint64_t key);
    [[nodiscard]] uint64_t MeasureData();
    [[nodiscard]] const CachedMember* LoadMember(uint64_t key, uint64_t fullSize);
    [[nodiscard]] const CachedMember* CachedMemberOf(uint64_t key) const;
    // Whether the cursor stands in the data of member `key`, `offset`
    // bytes from its start.
    [[nodiscard]] bool IsCursorInDataAt(uint64_t key, uint64_t offset) const {
        return m_cursor != nullptr && m_cursorInData && m_cursorNextKey == key + 1 && m_cursorDataRead == offset;
    }

    SharedByteSource m_source;
    ContainerFormat m_format;
    ContainerTree m_tree;
    std::mutex m_lock;
    struct archive* m_cursor = nullptr;
    bool m_cursorSourceFailed = false;
    int m_cursorFormat = 0;
    int m_cursorFilters = 0;
    uint64_t m_cursorNextKey = 0;  // the member whose header comes next
    // Whether the cursor stands in the data of the member before that one,
    // and how far it has read it.
    bool m_cursorInData = false;
    uint64_t m_cursorDataRead = 0;
    uint64_t m_readPosition = 0;
    std::vector<uint8_t> m_readBuffer = std::vector<uint8_t>(kReadBlock);
    std::vector<uint8_t> m_scratch = std::vector<uint8_t>(kReadBlock);
    std::vector<CachedMember> m_cache;  // the one used last at the back
};

la_ssize_t ArchiveContainer::ReadBlock(struct archive* reader, void* self, const void** buffer) {
    auto* container = static_cast<ArchiveContainer*>(self);
    if (container->IsOverBudget()) {
        archive_set_error(reader, EIO, "work budget spent");
        return -1;
    }
    int hostError = 0;
    int64_t got = container->m_source->ReadAt(container->m_readPosition, container->m_readBuffer.data(),
                                              container->m_readBuffer.size(), hostError);
    if (got < 0) {
        container->m_cursorSourceFailed = true;
        archive_set_error(reader, hostError, "read failed");
        return -1;
    }
    container->m_readPosition += static_cast<uint64_t>(got);
    container->ChargeWork(static_cast<uint64_t>(got));
    *buffer = container->m_readBuffer.data();
    return static_cast<la_ssize_t>(got);
}

la_int64_t ArchiveContainer::SeekTo(struct archive*, void* self, la_int64_t offset, int whence) {
    auto* container = static_cast<ArchiveContainer*>(self);
    int64_t base = whence == SEEK_SET ? 0
                   : whence == SEEK_CUR ? static_cast<int64_t>(container->m_readPosition)
                                        : static_cast<int64_t>(container->m_source->Length());
    int64_t target = base + offset;
    if (target < 0) return ARCHIVE_FATAL;
    container->m_readPosition = static_cast<uint64_t>(target);
    return target;
}

la_int64_t ArchiveContainer::SkipBy(struct archive*, void* self, la_int64_t request) {
    auto* container = static_cast<ArchiveContainer*>(self);
    if (request <= 0) return 0;
    uint64_t left = container->m_source->Length() - std::min(container->m_readPosition, container->m_source->Length());
    auto skipped = static_cast<la_int64_t>(std::min<uint64_t>(static_cast<uint64_t>(request), left));
    container->m_readPosition += static_cast<uint64_t>(skipped);
    return skipped;
}

// The formats of the archives DOS users kept programs in, and tar; only
// filters the library runs itself (none that starts another program).  A
// CD image is read with its ISO 9660 names alone, as DOS sees a CD.
bool ArchiveContainer::OpenCursor() {
    CloseCursor();
    m_cursor = archive_read_new();
    if (m_cursor == nullptr) return false;
    if (m_format == ContainerFormat::CdImage) {
        archive_read_support_format_iso9660(m_cursor);
        archive_read_set_format_option(m_cursor, "iso9660", "joliet", nullptr);
        archive_read_set_format_option(m_cursor, "iso9660", "rockridge", nullptr);
    } else {
        archive_read_support_format_zip(m_cursor);
        archive_read_support_format_lha(m_cursor);
        archive_read_support_format_cab(m_cursor);
        archive_read_support_format_rar(m_cursor);
        archive_read_support_format_rar5(m_cursor);
        archive_read_support_format_7zip(m_cursor);
        archive_read_support_format_tar(m_cursor);
        archive_read_support_filter_gzip(m_cursor);
        archive_read_support_filter_bzip2(m_cursor);
        archive_read_support_filter_xz(m_cursor);
        archive_read_support_filter_compress(m_cursor);
    }
    m_readPosition = 0;
    m_cursorNextKey = 0;
    m_cursorSourceFailed = false;
    archive_read_set_read_callback(m_cursor, &ReadBlock);
    archive_read_set_seek_callback(m_cursor, &SeekTo);
    archive_read_set_skip_callback(m_cursor, &SkipBy);
    archive_read_set_callback_data(m_cursor, this);
    if (archive_read_open1(m_cursor) != ARCHIVE_OK) {
        CloseCursor();
        return false;
    }
    return true;
}

void ArchiveContainer::CloseCursor() {
    if (m_cursor != nullptr) archive_read_free(m_cursor);
    m_cursor = nullptr;
    m_cursorNextKey = 0;
    m_cursorInData = false;
}

bool ArchiveContainer::SkipIsSeek() const {
    if (m_cursorFilters > 1) return false;
    switch (m_cursorFormat & ARCHIVE_FORMAT_BASE_MASK) {
    case ARCHIVE_FORMAT_ZIP:
    case ARCHIVE_FORMAT_TAR:
    case ARCHIVE_FORMAT_ISO9660:
    case ARCHIVE_FORMAT_LHA:
        return true;
    default:
        return false;
    }
}

// Moves the cursor past the data of the member just read: by the
// library's own skip where that is a seek, otherwise by unpacking it into
// scratch bytes that the budget counts.
bool ArchiveContainer::PassData() {
    if (SkipIsSeek()) return true;
    for (;;) {
        if (IsOverBudget()) return false;
        la_ssize_t got = archive_read_data(m_cursor, m_scratch.data(), m_scratch.size());
        if (got == 0) return true;
        if (got < 0) return false;
        ChargeWork(static_cast<uint64_t>(got));
    }
}

// The length of a member whose header does not tell it, as far as the
// member limit: unpacked and counted.
uint64_t ArchiveContainer::MeasureData() {
    uint64_t length = 0;
    while (length <= kContainerMemberByteLimit && !IsOverBudget()) {
        la_ssize_t got = archive_read_data(m_cursor, m_scratch.data(), m_scratch.size());
        if (got <= 0) break;
        length += static_cast<uint64_t>(got);
        ChargeWork(static_cast<uint64_t>(got));
    }
    return length;
}

// Regular files and directories are members; links, devices and the like
// are not shown, as a directory drive does not show them either.
void ArchiveContainer::AddEntry(struct archive_entry* entry, uint64_t key) {
    mode_t type = archive_entry_filetype(entry);
    if (archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr) return;
    if (type != AE_IFREG && type != AE_IFDIR && type != 0) return;
    bool isDirectory = type == AE_IFDIR;
    const char* name = archive_entry_pathname_utf8(entry);
    if (name == nullptr) name = archive_entry_pathname(entry);
    // A member without a name still shows, under an alias.
    std::string path = name != nullptr && *name != 0 ? name : "_";
    ContainerEntryFacts facts;
    facts.FactsKind = isDirectory ? ContainerNodeKind::Directory : ContainerNodeKind::File;
    if (isDirectory) facts.FactsAttributes = kDirectoryAttribute;
    else if (m_format == ContainerFormat::CdImage) facts.FactsAttributes = kArchiveAttribute | kReadOnlyAttribute;
    else facts.FactsAttributes = kArchiveAttribute | ((archive_entry_perm(entry) & 0200) == 0 ? kReadOnlyAttribute : 0);
    facts.FactsStamp = archive_entry_mtime_is_set(entry) ? ContainerDosStampOf(archive_entry_mtime(entry))
                                                         : kEarliestDosStamp;
    if (!isDirectory) {
        la_int64_t size = archive_entry_size(entry);
        facts.FactsSize = archive_entry_size_is_set(entry) && size >= 0 ? static_cast<uint64_t>(size) : MeasureData();
    }
    facts.FactsMemberKey = key;
    // The tree says what its limits leave out.  A directory whose path
    // names the root ("./" in a tar) is the root, there already; a file
    // with no name left in its path is left out.
    if (!m_tree.AddMemberPath(path, facts) && !isDirectory) m_tree.MarkIncomplete(ReadingGap::Damaged);
}

bool ArchiveContainer::Open() {
    std::lock_guard<std::mutex> guard(m_lock);
    Utf8NamesWhileReading names;
    if (!OpenCursor()) return false;
    uint64_t key = 0;
    for (;;) {
        struct archive_entry* entry = nullptr;
        int result = archive_read_next_header(m_cursor, &entry);
        if (result == ARCHIVE_EOF) break;
        if (result != ARCHIVE_OK && result != ARCHIVE_WARN) {
            // Not an archive at all, or one that breaks at its first
            // member: a plain file.  Damage further on cuts the tree short.
            if (key == 0) return false;
            m_tree.MarkIncomplete(CursorFailureGap());
            break;
        }
        m_cursorFormat = archive_format(m_cursor);
        m_cursorFilters = archive_filter_count(m_cursor);
        if (m_tree.NodeCount() > kContainerEntryLimit) {
            m_tree.MarkIncomplete(ReadingGap::EntryLimit);
            break;
        }
        AddEntry(entry, key);
        ++key;
        if (!PassData()) {
            m_tree.MarkIncomplete(CursorFailureGap());
            break;
        }
    }
    CloseCursor();
    if (m_format == ContainerFormat::CdImage) m_tree.OrderAsCdDirectories();
    m_tree.FinishNames();
    return true;
}

bool ArchiveContainer::ReadHeaderAt(uint64_t key) {
    if (m_cursor == nullptr || m_cursorNextKey > key) {
        if (!OpenCursor()) return false;
    }
    for (;;) {
        m_cursorInData = false;
        struct archive_entry* entry = nullptr;
        int result = archive_read_next_header(m_cursor, &entry);
        if (result != ARCHIVE_OK && result != ARCHIVE_WARN) return false;
        m_cursorFormat = archive_format(m_cursor);
        m_cursorFilters = archive_filter_count(m_cursor);
        if (m_cursorNextKey++ == key) {
            m_cursorInData = true;
            m_cursorDataRead = 0;
            return true;
        }
        if (!PassData()) return false;
    }
}

// The member's bytes up to its length or the member limit; fewer when its
// data is damaged or the budget ran out, which the archive then says at
// once: those bytes are lost to every read.  The cursor is given up where
// the rest of the member would have to be unpacked to go on.
const CachedMember* ArchiveContainer::CachedMemberOf(uint64_t key) const {
    for (const CachedMember& member : m_cache)
        if (member.CachedKey == key) return &member;
    return nullptr;
}

const CachedMember* ArchiveContainer::LoadMember(uint64_t key, uint64_t fullSize) {
    for (size_t index = 0; index < m_cache.size(); ++index) {
        if (m_cache[index].CachedKey != key) continue;
        std::rotate(m_cache.begin() + static_cast<std::ptrdiff_t>(index),
                    m_cache.begin() + static_cast<std::ptrdiff_t>(index) + 1, m_cache.end());
        return &m_cache.back();
    }
    CachedMember member;
    member.CachedKey = key;
    uint64_t wanted = std::min<uint64_t>(fullSize, kContainerMemberByteLimit);
    bool whole = false;
    if (!IsOverBudget() && ReadHeaderAt(key)) {
        member.CachedBytes.reserve(static_cast<size_t>(wanted));
        while (member.CachedBytes.size() < wanted && !IsOverBudget()) {
            size_t ask = static_cast<size_t>(std::min<uint64_t>(m_scratch.size(), wanted - member.CachedBytes.size()));
            la_ssize_t got = archive_read_data(m_cursor, m_scratch.data(), ask);
            if (got <= 0) break;
            ChargeWork(static_cast<uint64_t>(got));
            member.CachedBytes.insert(member.CachedBytes.end(), m_scratch.begin(), m_scratch.begin() + got);
        }
        m_cursorDataRead = member.CachedBytes.size();
        whole = member.CachedBytes.size() == fullSize;
    }
    if (!whole) {
        member.CachedShortBy = member.CachedBytes.size() == kContainerMemberByteLimit ? ReadingGap::MemberTooLarge
                                                                                     : CursorFailureGap();
        // Past the member limit the bytes are only missed when a read wants them.
        if (member.CachedShortBy != ReadingGap::MemberTooLarge) MarkIncomplete(member.CachedShortBy);
    }
    if (!whole && !SkipIsSeek()) CloseCursor();
    if (m_cache.size() >= kContainerCachedMembers) m_cache.erase(m_cache.begin());
    m_cache.push_back(std::move(member));
    return &m_cache.back();
}

// The member's first bytes come from memory when its unpacking into memory
// left the cursor right behind them, so that a member whose first bytes
// were looked at is unpacked once; otherwise from its start again.
HostAttempt ArchiveContainer::UnpackMember(ContainerNodeIndex node, ContainerMemberSink& sink) {
    const ContainerNode& entry = m_tree.Node(node);
    if (entry.NodeKind != ContainerNodeKind::File) return AttemptFailed(DosError::AccessDenied);
    std::lock_guard<std::mutex> guard(m_lock);
    Utf8NamesWhileReading names;
    uint64_t key = entry.NodeMemberKey;
    uint64_t unpacked = 0;
    const CachedMember* start = CachedMemberOf(key);
    if (start != nullptr && !start->CachedBytes.empty() && IsCursorInDataAt(key, start->CachedBytes.size())) {
        if (!sink.TakeMemberBytes(start->CachedBytes.data(), start->CachedBytes.size())) return AttemptSucceeded();
        unpacked = start->CachedBytes.size();
    } else if (IsOverBudget() || !ReadHeaderAt(key)) {
        MarkIncomplete(CursorFailureGap());
        return HostAttempt{DosError::GeneralFailure, EIO};
    }
    bool sinkFull = false;
    while (unpacked < entry.NodeFullSize && !IsOverBudget()) {
        la_ssize_t got = archive_read_data(m_cursor, m_scratch.data(), m_scratch.size());
        if (got <= 0) break;
        auto length = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(got), entry.NodeFullSize - unpacked));
        ChargeWork(static_cast<uint64_t>(got));
        unpacked += length;
        m_cursorDataRead += static_cast<uint64_t>(got);
        if (!sink.TakeMemberBytes(m_scratch.data(), length)) {
            sinkFull = true;
            break;
        }
    }
    bool whole = unpacked == entry.NodeFullSize;
    if (!whole && !sinkFull) MarkIncomplete(CursorFailureGap());
    if (!whole && !SkipIsSeek()) CloseCursor();
    return whole || sinkFull ? AttemptSucceeded() : HostAttempt{DosError::GeneralFailure, EIO};
}

HostAttempt ArchiveContainer::ReadMember(ContainerNodeIndex node, uint64_t offset, uint8_t* bytes, size_t count,
                                         size_t& read) {
    read = 0;
    const ContainerNode& entry = m_tree.Node(node);
    size_t wanted = 0;
    if (HostAttempt range = MemberReadRange(entry, offset, count, wanted); Failed(range.AttemptError) || wanted == 0)
        return range;
    std::lock_guard<std::mutex> guard(m_lock);
    Utf8NamesWhileReading names;
    const CachedMember* member = LoadMember(entry.NodeMemberKey, entry.NodeFullSize);
    if (offset + wanted > member->CachedBytes.size()) {
        MarkIncomplete(member->CachedShortBy);
        return HostAttempt{DosError::GeneralFailure, EIO};
    }
    std::copy_n(member->CachedBytes.begin() + static_cast<std::ptrdiff_t>(offset), wanted, bytes);
    read = wanted;
    return AttemptSucceeded();
}

}  // namespace

SharedContainer OpenArchive(SharedByteSource source, ContainerFormat format, const ContainerOpening& opening) {
    auto container = std::make_shared<ArchiveContainer>(std::move(source), format, opening);
    if (!container->Open()) return nullptr;
    return container;
}
