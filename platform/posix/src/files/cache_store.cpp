/*
 * The files of the store, in the user's private cache folders.
 *
 * A file: a header (magic, the number of entries), an index of one slot per entry sorted by
 * the hash of its key (the hash, where the entry begins, its size), and the entries in the
 * order they were saved, each at a multiple of 8 bytes:
 *
 *     check (u64), key size, dependency count, names size, payload size (u32 each)
 *     the stamps of the dependencies (6 x 64 bits each)
 *     the key, the dependencies' names (each ended by a NUL), NULs up to a multiple of 8
 *     the payload
 *
 * The check is a hash of everything in the entry after it. A lookup hashes the key, finds
 * its slots by binary search, and believes an entry only when its sizes add up to the slot's,
 * its key is the one asked for, its names are as many as its dependencies and its check
 * holds: every offset and size is bounded by the file before it is used, and a read torn by a
 * writer in place, or any damage, is a miss. Only the entries asked for are checked, so a run
 * that needs one listing of a file of many pays for that one.
 *
 * A file is used only when it is a regular file of the effective user that no one else may
 * write (the folder being the user's alone, open_cache_folder), opened without following a
 * link, and replaced only through a file of our own renamed over it.
 */
#include "files/cache_store.h"
#include "core/core.h"
#include "files/files.h"

#include <kelp/debug.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <new>

KELP_DEFAULT_DEBUG_CHANNEL(file);

namespace kelp::posix
{
namespace
{

constexpr char magic[8] = {'K', 'E', 'L', 'P', 'S', 'T', 'O', '1'};
/* Larger files are neither written nor read: nothing the store keeps needs that much. */
constexpr size_t max_file = 16 << 20;

struct file_header
{
    char magic[8];
    uint32_t count, unused;
};

struct index_slot
{
    uint32_t hash, at, size, unused;
};

struct entry_header
{
    uint64_t check;
    uint32_t key_size, dependency_count, names_size, payload_size;
};

constexpr size_t stamp_size = 6 * sizeof(uint64_t);

size_t padded(size_t size)
{
    return (size + 7) / 8 * 8;
}

/* FNV-1a, to place a key in the index. */
uint32_t key_hash(std::string_view key)
{
    uint32_t h = 2166136261u;
    for (unsigned char c : key)
        h = (h ^ c) * 16777619u;
    return h;
}

/* The two halves of the 128-bit product, folded. */
uint64_t fold_product(uint64_t a, uint64_t b)
{
    unsigned __int128 r = (unsigned __int128)a * b;
    return (uint64_t)r ^ (uint64_t)(r >> 64);
}

/*
 * The check of an entry's bytes: four lanes, each taking 16 bytes per 128-bit product with its
 * state mixed in, so that the listing of a directory of 100,000 names (2.7 MB) is checked in
 * about 0.2 ms. Any one word changed changes its lane with all but
 * negligible odds, and words moved change it too, since each step depends on the one before.
 */
uint64_t check_of(const char *bytes, size_t size)
{
    constexpr uint64_t k0 = 0xa0761d6478bd642full, k1 = 0xe7037ed1a0b428dbull;
    uint64_t lane[4] = {0x243f6a8885a308d3ull, 0x13198a2e03707344ull, 0xa4093822299f31d0ull,
                        0x082efa98ec4e6c89ull};
    size_t i = 0;
    for (; i + 64 <= size; i += 64)
        for (size_t j = 0; j < 4; j++)
        {
            uint64_t w[2];
            memcpy(w, bytes + i + 16 * j, 16);
            lane[j] = fold_product(w[0] ^ lane[j] ^ k0, w[1] ^ k1);
        }
    /* The rest, fewer than 64 bytes, 16 at a time into the lanes in turn. */
    for (size_t j = 0; i < size; i += 16, j++)
    {
        uint64_t w[2] = {0, 0};
        memcpy(w, bytes + i, std::min<size_t>(16, size - i));
        lane[j] = fold_product(w[0] ^ lane[j] ^ k0, w[1] ^ k1);
    }
    uint64_t h = size;
    for (uint64_t l : lane)
        h = fold_product(h ^ l ^ k0, k1);
    return h;
}

bool trusted(int fd, size_t &size)
{
    struct stat st;
    if (fd < 0 || stat_descriptor(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) || st.st_size < (off_t)sizeof(file_header) ||
        (size_t)st.st_size > max_file)
        return false;
    size = (size_t)st.st_size;
    return true;
}

/* All size bytes of the file, or nullptr when it holds fewer (it was cut as it was read) or
 * more (it grew), or no memory is left for them. */
std::shared_ptr<const void> read_whole(int fd, size_t size)
{
    std::shared_ptr<char> buffer(new (std::nothrow) char[size + 1], std::default_delete<char[]>());
    if (!buffer)
        return nullptr;
    size_t got = 0;
    /* One byte more than the size asks the file whether it has grown; a regular file reads
     * short only at its end. */
    while (got <= size)
    {
        size_t wanted = size + 1 - got;
        ssize_t n = pread(fd, buffer.get() + got, wanted, (off_t)got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += (size_t)n;
        if ((size_t)n < wanted)
            break;
    }
    return got == size ? buffer : nullptr;
}

void put_stamp(std::string &out, const directory_stamp &s)
{
    const uint64_t words[6] = {s.dev,
                               s.ino,
                               (uint64_t)s.mtime_sec,
                               (uint64_t)s.mtime_nsec,
                               (uint64_t)s.ctime_sec,
                               (uint64_t)s.ctime_nsec};
    out.append(reinterpret_cast<const char *>(words), sizeof(words));
}

/* The bytes of an entry, its check first; empty when a size does not fit its field. */
std::string entry_bytes(std::string_view key, const std::vector<directory_stamp> &stamps,
                        const std::string &names, std::string_view payload)
{
    if (key.size() > UINT32_MAX || stamps.size() > UINT32_MAX || names.size() > UINT32_MAX ||
        payload.size() > UINT32_MAX)
        return std::string();
    entry_header h{0, (uint32_t)key.size(), (uint32_t)stamps.size(), (uint32_t)names.size(),
                   (uint32_t)payload.size()};
    std::string out(reinterpret_cast<const char *>(&h), sizeof(h));
    for (const directory_stamp &s : stamps)
        put_stamp(out, s);
    out.append(key);
    out.append(names);
    out.resize(padded(out.size()), '\0');
    out.append(payload);
    uint64_t check = check_of(out.data() + 8, out.size() - 8);
    memcpy(&out[0], &check, 8);
    return out;
}

/* The bytes of an entry found in a file, for saving it again. */
std::string entry_bytes(const store_entry &e)
{
    std::vector<directory_stamp> stamps;
    for (size_t i = 0; i < e.dependencies(); i++)
        stamps.push_back(e.stamp(i));
    return entry_bytes(e.key, stamps, std::string(e.names, e.names_size), e.payload);
}

} // namespace

directory_stamp stamp_of(const struct stat &st)
{
    directory_stamp s;
    s.dev = (uint64_t)st.st_dev;
    s.ino = (uint64_t)st.st_ino;
    s.mtime_sec = (int64_t)st.st_mtim.tv_sec;
    s.mtime_nsec = (int64_t)st.st_mtim.tv_nsec;
    s.ctime_sec = (int64_t)st.st_ctim.tv_sec;
    s.ctime_nsec = (int64_t)st.st_ctim.tv_nsec;
    return s;
}

bool operator==(const directory_stamp &a, const directory_stamp &b)
{
    return a.dev == b.dev && a.ino == b.ino && a.mtime_sec == b.mtime_sec &&
           a.mtime_nsec == b.mtime_nsec && a.ctime_sec == b.ctime_sec &&
           a.ctime_nsec == b.ctime_nsec;
}

bool settled_for_saving(const timespec &mtime, const timespec &ctime, const timespec &read_start)
{
    auto before = [](const timespec &a, const timespec &b)
    { return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec); };
    timespec quiet_from = before(mtime, ctime) ? ctime : mtime;
    quiet_from.tv_sec += 2;
    return !before(read_start, quiet_from);
}

bool settled_for_saving(const directory_stamp &stamp, const timespec &read_start)
{
    return settled_for_saving(timespec{(time_t)stamp.mtime_sec, (long)stamp.mtime_nsec},
                              timespec{(time_t)stamp.ctime_sec, (long)stamp.ctime_nsec},
                              read_start);
}

directory_stamp store_entry::stamp(size_t i) const
{
    uint64_t words[6];
    memcpy(words, stamps + i * stamp_size, sizeof(words));
    directory_stamp s;
    s.dev = words[0];
    s.ino = words[1];
    s.mtime_sec = (int64_t)words[2];
    s.mtime_nsec = (int64_t)words[3];
    s.ctime_sec = (int64_t)words[4];
    s.ctime_nsec = (int64_t)words[5];
    return s;
}

std::string_view store_entry::dependency_name(size_t i) const
{
    /* The names were counted when the entry was found: the i-th one ends before names_size. */
    const char *p = names;
    while (i--)
        p += strlen(p) + 1;
    return std::string_view(p);
}

bool store_entry::unchanged_below(const std::string &base) const
{
    std::string path;
    for (size_t i = 0; i < dependency_count; i++)
    {
        std::string_view name = dependency_name(i);
        if (name.empty() || name == ".")
            path = base;
        else if (base.empty())
            path = name;
        else
            path.assign(base).append("/").append(name);
        struct stat st;
        int saved_errno = errno;
        bool same =
            ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && stamp_of(st) == stamp(i);
        errno = saved_errno;
        if (!same)
            return false;
    }
    return true;
}

store_file store_file::read(int folder, const char *name)
{
    store_file file;
    int saved_errno = errno;
    descriptor fd{folder < 0 ? -1
                             : openat(folder, name,
                                      O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY)};
    size_t size = 0;
    std::shared_ptr<const void> contents;
    if (trusted(fd.fd, size))
        contents = read_whole(fd.fd, size);
    errno = saved_errno;
    return contents ? of_bytes(std::move(contents), size) : file;
}

store_file store_file::of_bytes(std::shared_ptr<const void> contents, size_t size)
{
    store_file file;
    file_header h;
    if (size < sizeof(h))
        return file;
    memcpy(&h, contents.get(), sizeof(h));
    if (memcmp(h.magic, magic, sizeof(magic)) != 0 ||
        h.count > (size - sizeof(h)) / sizeof(index_slot))
        return file;
    file.contents_ = std::move(contents);
    file.size_ = size;
    file.count_ = h.count;
    return file;
}

bool store_file::entry_at(size_t slot, store_entry &out) const
{
    const char *bytes = static_cast<const char *>(contents_.get());
    index_slot s;
    memcpy(&s, bytes + sizeof(file_header) + slot * sizeof(index_slot), sizeof(s));
    const size_t entries_from = sizeof(file_header) + count_ * sizeof(index_slot);
    if (s.at < entries_from || s.at % 8 != 0 || s.at > size_ || s.size > size_ - s.at ||
        s.size < sizeof(entry_header))
        return false;
    const char *at = bytes + s.at;
    entry_header h;
    memcpy(&h, at, sizeof(h));
    /* Each part is bounded by the slot's size before the sum is taken: none can wrap. */
    const uint64_t room = s.size - sizeof(h);
    if (h.dependency_count > room / stamp_size || h.key_size > room || h.names_size > room ||
        h.payload_size > room)
        return false;
    const uint64_t text = (uint64_t)h.key_size + h.names_size;
    if (sizeof(h) + stamp_size * (uint64_t)h.dependency_count + padded((size_t)text) +
            h.payload_size !=
        s.size)
        return false;
    const char *stamps = at + sizeof(h);
    const char *key = stamps + stamp_size * h.dependency_count;
    const char *names = key + h.key_size;
    /* As many names as dependencies, the last one ended. */
    size_t ends = (size_t)std::count(names, names + h.names_size, '\0');
    if (ends != h.dependency_count || (h.names_size && names[h.names_size - 1] != '\0'))
        return false;
    if (check_of(at + 8, s.size - 8) != h.check)
        return false;
    out.key = std::string_view(key, h.key_size);
    out.payload = std::string_view(key + padded((size_t)text), h.payload_size);
    out.contents = contents_;
    out.stamps = stamps;
    out.names = names;
    out.dependency_count = h.dependency_count;
    out.names_size = h.names_size;
    return true;
}

bool store_file::find(std::string_view key, store_entry &out) const
{
    if (!count_)
        return false;
    const char *index = static_cast<const char *>(contents_.get()) + sizeof(file_header);
    const uint32_t wanted = key_hash(key);
    auto hash_at = [index](size_t i)
    {
        uint32_t h;
        memcpy(&h, index + i * sizeof(index_slot), sizeof(h));
        return h;
    };
    /* The first slot of the hash; a damaged index out of order only hides entries. */
    size_t low = 0, high = count_;
    while (low < high)
    {
        size_t mid = low + (high - low) / 2;
        if (hash_at(mid) < wanted)
            low = mid + 1;
        else
            high = mid;
    }
    for (; low < count_ && hash_at(low) == wanted; low++)
        if (entry_at(low, out) && out.key == key)
            return true;
    return false;
}

bool store_file::entry(size_t i, store_entry &out) const
{
    return i < count_ && entry_at(i, out);
}

bool save_entries(int folder, const char *name, const std::vector<new_entry> &entries,
                  size_t max_entries, store_file *written)
{
    if (folder < 0 || entries.empty() || entries.size() > max_entries)
        return false;
    int saved_errno = errno;
    /* (key, bytes), the oldest first: what the file keeps, then the new entries. */
    std::vector<std::pair<std::string_view, std::string>> kept;
    store_file now = store_file::read(folder, name);
    /* A run may save hundreds of entries at once over as many: their keys are looked up sorted. */
    std::vector<std::string_view> new_keys;
    new_keys.reserve(entries.size());
    for (const new_entry &n : entries)
        new_keys.push_back(n.key);
    std::sort(new_keys.begin(), new_keys.end());
    std::vector<store_entry> old;
    for (size_t i = 0; i < now.size(); i++)
    {
        store_entry e;
        if (now.entry(i, e) && !std::binary_search(new_keys.begin(), new_keys.end(), e.key))
            old.push_back(e);
    }
    /* Saved in the order they lie in the file. */
    std::sort(old.begin(), old.end(),
              [](const store_entry &a, const store_entry &b)
              { return a.key.data() < b.key.data(); });
    kept.reserve(old.size() + entries.size());
    for (const store_entry &e : old)
        kept.emplace_back(e.key, entry_bytes(e));
    for (const new_entry &n : entries)
    {
        std::vector<directory_stamp> stamps;
        std::string names;
        for (const stored_dependency &d : n.dependencies)
        {
            if (d.name.find('\0') != std::string::npos)
                return errno = saved_errno, false;
            stamps.push_back(d.stamp);
            names.append(d.name).push_back('\0');
        }
        std::string bytes = entry_bytes(n.key, stamps, names, n.payload);
        if (bytes.empty())
            return errno = saved_errno, false;
        kept.emplace_back(n.key, std::move(bytes));
    }
    auto file_size = [](size_t count, size_t bytes)
    { return sizeof(file_header) + count * sizeof(index_slot) + bytes; };
    size_t total = 0, first = 0;
    for (const auto &k : kept)
        total += padded(k.second.size());
    while (first < old.size() &&
           (kept.size() - first > max_entries || file_size(kept.size() - first, total) > max_file))
        total -= padded(kept[first++].second.size());
    const size_t count = kept.size() - first;
    if (file_size(count, total) > max_file)
        return errno = saved_errno, false;

    std::vector<index_slot> index;
    size_t at = file_size(count, 0);
    for (size_t i = first; i < kept.size(); at += padded(kept[i++].second.size()))
        index.push_back(
            {key_hash(kept[i].first), (uint32_t)at, (uint32_t)kept[i].second.size(), 0});
    std::stable_sort(index.begin(), index.end(),
                     [](const index_slot &a, const index_slot &b) { return a.hash < b.hash; });
    file_header h{};
    memcpy(h.magic, magic, sizeof(magic));
    h.count = (uint32_t)count;
    std::string data;
    data.reserve(file_size(count, total));
    data.append(reinterpret_cast<const char *>(&h), sizeof(h));
    data.append(reinterpret_cast<const char *>(index.data()), index.size() * sizeof(index_slot));
    for (size_t i = first; i < kept.size(); i++)
    {
        data.append(kept[i].second);
        data.resize(padded(data.size()), '\0');
    }
    bool saved = replace_cache_file(folder, name, data);
    TRACE("%s: %zu entries, %zu of them new, %s\n", name, count, entries.size(),
          saved ? "written" : "not written");
    if (saved && written)
    {
        auto bytes = std::make_shared<std::string>(std::move(data));
        *written =
            store_file::of_bytes(std::shared_ptr<const void>(bytes, bytes->data()), bytes->size());
    }
    errno = saved_errno;
    return saved;
}

std::string store_file_name(std::string_view key)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : key)
        h = (h ^ c) * 0x100000001b3ull;
    std::string name(16, '0');
    for (int i = 15; i >= 0; i--, h >>= 4)
        name[(size_t)i] = "0123456789abcdef"[h & 15];
    return name;
}

} // namespace kelp::posix
