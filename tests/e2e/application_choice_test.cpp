/*
 * Which application opens a document when no mimeapps.list default applies, end to end: the
 * order of the candidates (the type itself, then an alias, then a parent type; folder; id),
 * desktop ids resolved by probing, stale or missing mimeinfo.cache files, the index saved
 * across runs, and which files a request reads to decide.
 */
#include "shell_world.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>

using namespace kelp::test;

namespace
{

const char user_apps[] = "home/.local/share/applications/";
const char system_apps[] = "usr/share/applications/";

/* shell_world's database with the PDF type, its aliases as shared-mime-info has them and a
 * parent type with an alias of its own. */
struct choice_world : shell_world
{
    choice_world()
    {
        root.file("usr/share/mime/globs2", "50:text/plain:*.txt\n"
                                           "50:text/x-csrc:*.c\n"
                                           "50:application/pdf:*.pdf\n"
                                           "50:application/x-canon:*.foo\n");
        root.file("usr/share/mime/aliases", "image/pdf application/pdf\n"
                                            "application/x-pdf application/pdf\n"
                                            "text/x-c text/x-csrc\n");
        root.file("usr/share/mime/subclasses", "text/x-csrc text/plain\n");
        root.file("work/a.pdf", "%PDF-1.4\n");
        root.file("work/main.c", "int main;\n");
    }
    /* An entry whose program reports its own name (the id without .desktop) first. */
    void entry(const std::string &folder, const std::string &path, const std::string &mime,
               const std::string &extra = "") const
    {
        std::string name = path.substr(path.rfind('/') + 1);
        name = name.substr(0, name.size() - 8);
        root.file(folder + path, "[Desktop Entry]\nType=Application\nName=" + name +
                                     "\nExec=fixture-app " + name + " %f\nMimeType=" + mime + "\n" +
                                     extra);
    }
    /* The application that opened `target`: its name, or "<none>". */
    std::string opened_with(const std::string &target, run_result *out = nullptr) const
    {
        unlink(report_file.c_str());
        run_result r = run_start({"/wait", target}, opts("trace+shell"));
        if (out)
            *out = r;
        if (r.status != 7)
            return "<none>";
        kelp::test::report rep = wait_report();
        return rep.argv.size() == 3 ? rep.argv[1] : "<bad argv>";
    }
};

/* The "read" records: what the request read to decide. */
std::vector<std::string> reads(const std::string &err)
{
    std::vector<std::string> out;
    for (const trace_record &r : find_records(err, "trace:shell:open_with_association"))
        if (r.text.compare(0, 5, "read ") == 0)
            out.push_back(r["read"]);
    return out;
}

/* How a folder was indexed, from the records: "mimeinfo.cache, 0 entries read" and so on; the
 * last index of the folder, for one made again from the entries. */
std::string index_source(const std::string &err, const std::string &folder)
{
    std::string prefix = "index of " + folder + ": ", source = "<not indexed>";
    for (const std::string &read : reads(err))
        if (read.compare(0, prefix.size(), prefix) == 0)
            source = read.substr(prefix.size());
    return source;
}

/* A mimeinfo.cache as update-desktop-database writes it: keys as the entries list them, ids
 * in byte order. */
std::string mimeinfo_cache(const std::map<std::string, std::vector<std::string>> &types)
{
    std::string text = "[MIME Cache]\n";
    for (const auto &[type, ids] : types)
    {
        text += type + "=";
        for (const std::string &id : ids)
            text += id + ";";
        text += "\n";
    }
    return text;
}

struct candidate_entry
{
    const char *folder; /* user_apps or system_apps */
    std::string path;   /* below the folder */
    std::string mime;
    std::string extra = "";
};

struct order_case
{
    const char *what;
    std::vector<candidate_entry> entries;
    std::string target;   /* in work/ */
    std::string expected; /* the name of the application that opens it */
};

/* Each case twice: the folders read entry by entry, then through a mimeinfo.cache in each. */
TEST(ApplicationChoice, CandidatesInTheirOrder)
{
    const order_case cases[] = {
        /* ImageMagick's display lists only the alias image/pdf */
        {"an entry that lists the type beats one that lists an alias",
         {{system_apps, "a-display.desktop", "image/pdf;image/png;"},
          {system_apps, "mupdf.desktop", "application/pdf;"}},
         "a.pdf",
         "mupdf"},
        {"also when the alias is listed in a more important folder",
         {{user_apps, "a-display.desktop", "image/pdf;"},
          {system_apps, "zathura.desktop", "application/pdf;"}},
         "a.pdf",
         "zathura"},
        {"with only aliases, the alias entry serves",
         {{system_apps, "a-display.desktop", "image/pdf;"},
          {system_apps, "b-viewer.desktop", "application/x-pdf;"}},
         "a.pdf",
         "a-display"},
        {"a parent type's entry comes after the type's own",
         {{user_apps, "a-editor.desktop", "text/plain;"},
          {system_apps, "z-ide.desktop", "text/x-csrc;"}},
         "main.c",
         "z-ide"},
        {"an alias of the type beats its parent type",
         {{user_apps, "a-editor.desktop", "text/plain;"},
          {system_apps, "z-ide.desktop", "text/x-c;"}},
         "main.c",
         "z-ide"},
        {"the parent type's entry serves when the type has none",
         {{system_apps, "editor.desktop", "text/plain;"},
          {system_apps, "viewer.desktop", "image/png;"}},
         "main.c",
         "editor"},
        {"among equals, the more important folder",
         {{system_apps, "a-mupdf.desktop", "application/pdf;"},
          {user_apps, "z-mine.desktop", "application/pdf;"}},
         "a.pdf",
         "z-mine"},
        /* a collation of the locale would put "acrobat" first */
        {"within a folder, ids in byte order",
         {{system_apps, "acrobat.desktop", "application/pdf;"},
          {system_apps, "Zathura.desktop", "application/pdf;"},
          {system_apps, "mupdf.desktop", "application/pdf;"}},
         "a.pdf",
         "Zathura"},
        {"an id in a subfolder sorts by its id",
         {{system_apps, "kde/okular.desktop", "application/pdf;"},
          {system_apps, "mupdf.desktop", "application/pdf;"}},
         "a.pdf",
         "okular"},
        {"a hidden entry is passed over",
         {{system_apps, "a-gone.desktop", "application/pdf;", "Hidden=true\n"},
          {system_apps, "b-kept.desktop", "application/pdf;"}},
         "a.pdf",
         "b-kept"},
        {"an id's more important file decides, even when it lists no type",
         {{user_apps, "a-mupdf.desktop", "text/plain;"},
          {system_apps, "a-mupdf.desktop", "application/pdf;"},
          {system_apps, "b-zathura.desktop", "application/pdf;"}},
         "a.pdf",
         "b-zathura"},
    };
    for (const order_case &c : cases)
        for (bool with_cache : {false, true})
        {
            choice_world w;
            std::map<std::string, std::map<std::string, std::vector<std::string>>> caches;
            for (const candidate_entry &e : c.entries)
            {
                w.entry(e.folder, e.path, e.mime, e.extra);
                std::string id = e.path;
                std::replace(id.begin(), id.end(), '/', '-');
                size_t from = 0;
                for (size_t semi; (semi = e.mime.find(';', from)) != std::string::npos;
                     from = semi + 1)
                    caches[e.folder][e.mime.substr(from, semi - from)].push_back(id);
            }
            if (with_cache)
                for (auto &[folder, types] : caches)
                {
                    for (auto &entry : types)
                        std::sort(entry.second.begin(), entry.second.end());
                    w.root.file(std::string(folder) + "mimeinfo.cache", mimeinfo_cache(types));
                }
            run_result r;
            EXPECT_EQ(w.opened_with(c.target, &r), c.expected)
                << c.what << (with_cache ? ", with mimeinfo.cache\n" : "\n") << r.err;
            /* no folder is indexed from its entries */
            for (const std::string &read : reads(r.err))
                if (with_cache && read.compare(0, 9, "index of ") == 0)
                {
                    EXPECT_EQ(read.find(": entries"), std::string::npos) << c.what << ": " << read;
                }
        }
}

/* The folder's times moved to `seconds` from now: a change made after its cache was written. */
void change_folder_later(const std::string &folder, int seconds = 10)
{
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec += seconds;
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, folder.c_str(), times, 0), 0);
}

struct stale_case
{
    const char *what;
    /* after the cache and the entries it names are written */
    void (*change)(const choice_world &w);
    std::string expected;
    std::string source; /* how usr/share/applications was indexed */
};

/* A cache that says otherwise than the entries never launches a wrong application. */
TEST(ApplicationChoice, StaleMimeinfoCacheNeverChoosesWrongly)
{
    const stale_case cases[] = {
        {"it names an entry that no longer lists the type (rewritten in place)",
         [](const choice_world &w)
         {
             int fd = open((w.root.path() + "/usr/share/applications/a-old.desktop").c_str(),
                           O_WRONLY | O_TRUNC);
             const char text[] = "[Desktop Entry]\nType=Application\nName=old\n"
                                 "Exec=fixture-app a-old %f\nMimeType=image/png;\n";
             ASSERT_EQ(write(fd, text, sizeof(text) - 1), (ssize_t)sizeof(text) - 1);
             close(fd);
         },
         "b-mupdf", "mimeinfo.cache, 0 entries read"},
        {"it names an entry that lists the type now only by an alias",
         [](const choice_world &w)
         {
             w.entry(system_apps, "a-old.desktop", "image/pdf;");
             /* the file was replaced by a rename, yet the cache's time is kept up with it */
             utimensat(AT_FDCWD, (w.root.path() + "/usr/share/applications/mimeinfo.cache").c_str(),
                       nullptr, 0);
         },
         "b-mupdf", "mimeinfo.cache, 0 entries read"},
        {"it names a deleted entry",
         [](const choice_world &w)
         {
             ASSERT_EQ(unlink((w.root.path() + "/usr/share/applications/a-old.desktop").c_str()),
                       0);
             change_folder_later(w.root.path() + "/usr/share/applications");
         },
         "b-mupdf", "entries, 1 entries read"},
        {"it misses a new entry",
         [](const choice_world &w)
         {
             w.entry(system_apps, "0-new.desktop", "application/pdf;");
             change_folder_later(w.root.path() + "/usr/share/applications");
         },
         "0-new", "entries, 3 entries read"},
        {"it misses a new entry in a subfolder",
         [](const choice_world &w)
         {
             w.entry(system_apps, "0/new.desktop", "application/pdf;");
             change_folder_later(w.root.path() + "/usr/share/applications/0");
         },
         "new", "entries, 3 entries read"},
        {"it names an entry hidden in a more important folder",
         [](const choice_world &w) {
             w.root.file(std::string(user_apps) + "a-old.desktop",
                         "[Desktop Entry]\nHidden=true\n");
         },
         "b-mupdf", "mimeinfo.cache, 0 entries read"},
        {"it names an entry whose program is gone",
         [](const choice_world &w)
         { w.entry(system_apps, "a-old.desktop", "application/pdf;", "TryExec=gone\n"); },
         "b-mupdf", "mimeinfo.cache, 0 entries read"},
        {"it is malformed",
         [](const choice_world &w) {
             w.root.file(std::string(system_apps) + "mimeinfo.cache",
                         "application/pdf=a-old.desktop\n");
         },
         "a-old", "entries, 2 entries read"},
        {"it names a path outside the folder",
         [](const choice_world &w)
         {
             w.root.file("usr/share/evil.desktop", "[Desktop Entry]\nType=Application\nName=e\n"
                                                   "Exec=fixture-app evil %f\n"
                                                   "MimeType=application/pdf;\n");
             w.root.file(std::string(system_apps) + "mimeinfo.cache",
                         "[MIME Cache]\napplication/pdf=..-evil.desktop;../evil.desktop;"
                         "b-mupdf.desktop;\n");
         },
         "b-mupdf", "mimeinfo.cache, 0 entries read"},
    };
    for (const stale_case &c : cases)
    {
        choice_world w;
        w.entry(system_apps, "a-old.desktop", "application/pdf;");
        w.entry(system_apps, "b-mupdf.desktop", "application/pdf;");
        w.root.file(std::string(system_apps) + "mimeinfo.cache",
                    mimeinfo_cache({{"application/pdf", {"a-old.desktop", "b-mupdf.desktop"}}}));
        c.change(w);
        run_result r;
        EXPECT_EQ(w.opened_with("a.pdf", &r), c.expected) << c.what << "\n" << r.err;
        EXPECT_EQ(index_source(r.err, w.root.path() + "/usr/share/applications"), c.source)
            << c.what;
    }
}

/* With a default, only its entry is read; without, the candidates in their order up to the
 * first that can be launched. */
TEST(ApplicationChoice, ReadsOnlyTheEntriesItNeeds)
{
    choice_world w;
    std::map<std::string, std::vector<std::string>> types;
    for (int i = 0; i < 40; i++)
    {
        std::string id = "tool" + std::to_string(i) + ".desktop";
        w.entry(system_apps, id, "x-test/t" + std::to_string(i) + ";");
        types["x-test/t" + std::to_string(i)] = {id};
    }
    w.entry(system_apps, "mupdf.desktop", "application/pdf;");
    w.entry(system_apps, "zathura.desktop", "application/pdf;");
    w.entry(system_apps, "display.desktop", "image/pdf;");
    types["application/pdf"] = {"mupdf.desktop", "zathura.desktop"};
    types["image/pdf"] = {"display.desktop"};
    w.root.file(std::string(system_apps) + "mimeinfo.cache", mimeinfo_cache(types));
    const std::string apps = w.root.path() + "/usr/share/applications";
    const std::string indexes[] = {"index of " + w.root.path() +
                                       "/home/.local/share/applications: none, error 2",
                                   "index of " + apps + ": mimeinfo.cache, 0 entries read"};

    run_result r;
    EXPECT_EQ(w.opened_with("a.pdf", &r), "mupdf") << r.err;
    EXPECT_EQ(reads(r.err), (std::vector<std::string>{indexes[0], indexes[1],
                                                      "entry " + apps + "/mupdf.desktop"}));

    /* a candidate that cannot be launched: the next one, and the one after it only by alias */
    w.entry(system_apps, "mupdf.desktop", "application/pdf;", "TryExec=gone\n");
    w.entry(system_apps, "zathura.desktop", "application/pdf;", "Hidden=true\n");
    EXPECT_EQ(w.opened_with("a.pdf", &r), "display") << r.err;
    EXPECT_EQ(reads(r.err),
              (std::vector<std::string>{indexes[0], indexes[1], "entry " + apps + "/mupdf.desktop",
                                        "entry " + apps + "/zathura.desktop",
                                        "entry " + apps + "/display.desktop"}));

    w.user_defaults("mimeapps.list", "application/pdf=tool7.desktop;\n");
    EXPECT_EQ(w.opened_with("a.pdf", &r), "tool7") << r.err;
    EXPECT_EQ(reads(r.err), std::vector<std::string>{"entry " + apps + "/tool7.desktop"});
}

/* A more important folder is indexed only when it could hold a better candidate. */
TEST(ApplicationChoice, IndexesTheFoldersItNeeds)
{
    choice_world w;
    w.entry(user_apps, "mine.desktop", "application/pdf;");
    w.entry(user_apps, "old.desktop", "image/pdf;");
    w.entry(system_apps, "mupdf.desktop", "application/pdf;");
    const std::string user = w.root.path() + "/home/.local/share/applications";
    const std::string system = w.root.path() + "/usr/share/applications";
    run_result r;
    EXPECT_EQ(w.opened_with("a.pdf", &r), "mine") << r.err;
    EXPECT_EQ(index_source(r.err, system), "<not indexed>");
    /* an entry that lists only an alias comes after the type's own in any folder */
    unlink((user + "/mine.desktop").c_str());
    EXPECT_EQ(w.opened_with("a.pdf", &r), "mupdf") << r.err;
    EXPECT_EQ(index_source(r.err, system), "entries, 1 entries read");
}

struct probe_case
{
    const char *what;
    std::vector<std::string> files; /* entries below usr/share/applications */
    std::string id;                 /* the default named */
    std::string expected;           /* the application, or "<none>" */
};

/* A desktop id names a path below a folder with '/' as '-'. */
TEST(ApplicationChoice, DesktopIdsNameTheirPaths)
{
    const probe_case cases[] = {
        {"a file in a subfolder", {"kde/konsole.desktop"}, "kde-konsole.desktop", "konsole"},
        {"two subfolders deep", {"org/kde/okular.desktop"}, "org-kde-okular.desktop", "okular"},
        {"a dash in the file's own name",
         {"kde/org-okular.desktop"},
         "kde-org-okular.desktop",
         "org-okular"},
        {"a subfolder name with a dash", {"a-b/c.desktop"}, "a-b-c.desktop", "c"},
        {"the file of the whole name first",
         {"kde/konsole.desktop", "kde-konsole.desktop"},
         "kde-konsole.desktop",
         "kde-konsole"},
        {"a folder of the id's name is no file of it",
         {"konsole.desktop/x.desktop"},
         "konsole.desktop",
         "<none>"},
        {"no way out of the folder", {}, "..-evil.desktop", "<none>"},
        {"no empty parts", {"kde/konsole.desktop"}, "kde--konsole.desktop", "<none>"},
        {"not without .desktop", {"kde/konsole.desktop"}, "kde-konsole", "<none>"},
    };
    for (const probe_case &c : cases)
    {
        choice_world w;
        w.root.file("usr/share/evil.desktop", "[Desktop Entry]\nType=Application\nName=e\n"
                                              "Exec=fixture-app evil %f\n");
        for (const std::string &file : c.files)
            w.entry(system_apps, file, "");
        w.user_defaults("mimeapps.list", "application/pdf=" + c.id + "\n");
        run_result r;
        EXPECT_EQ(w.opened_with("a.pdf", &r), c.expected) << c.what << "\n" << r.err;
    }
}

/* Renames `from` over `to` (below the root) with `text`, as packages replace an entry. */
void replace_by_rename(const choice_world &w, const std::string &to, const std::string &text)
{
    w.root.file("replacement", text);
    ASSERT_EQ(rename((w.root.path() + "/replacement").c_str(), (w.root.path() + "/" + to).c_str()),
              0);
}

/* A folder without a cache is read once; its index serves the next runs until it changes, and
 * then only the entries that are new by name or inode are read. */
TEST(ApplicationChoice, SavedIndexServesUntilTheFolderChanges)
{
    choice_world w;
    for (int i = 0; i < 10; i++)
        w.entry(system_apps, "tool" + std::to_string(i) + ".desktop", "x-test/t;");
    w.entry(system_apps, "sub/mupdf.desktop", "application/pdf;");
    const std::string apps = w.root.path() + "/usr/share/applications";
    /* Only folders left alone for 2 s are saved: a change in the same step of the file times
     * would go unseen. */
    sleep(3);
    run_result r;
    EXPECT_EQ(w.opened_with("a.pdf", &r), "mupdf") << r.err;
    EXPECT_EQ(index_source(r.err, apps), "entries, 11 entries read");
    EXPECT_EQ(w.opened_with("a.pdf", &r), "mupdf") << r.err;
    EXPECT_EQ(index_source(r.err, apps), "saved index, 0 entries read");

    /* an index that others may write is not read, and is made anew */
    std::string store = w.root.path() + "/home/.cache/kelp/applications";
    ASSERT_EQ(system(("chmod go+w " + store + "/*").c_str()), 0);
    EXPECT_EQ(w.opened_with("a.pdf", &r), "mupdf") << r.err;
    EXPECT_EQ(index_source(r.err, apps), "entries, 11 entries read");
    EXPECT_EQ(w.opened_with("a.pdf", &r), "mupdf") << r.err;
    EXPECT_EQ(index_source(r.err, apps), "saved index, 0 entries read");

    /* saved files cut short in place: read as missing, and made anew */
    ASSERT_EQ(system(("for f in " + store +
                      "/*; do truncate -s $(($(stat -c %s \"$f\") / 2)) \"$f\"; done")
                         .c_str()),
              0);
    EXPECT_EQ(w.opened_with("a.pdf", &r), "mupdf") << r.err;
    EXPECT_EQ(index_source(r.err, apps), "entries, 11 entries read");
    EXPECT_EQ(w.opened_with("a.pdf", &r), "mupdf") << r.err;
    EXPECT_EQ(index_source(r.err, apps), "saved index, 0 entries read");

    /* Changes one after another, none of them settled: each request reads what the saved
     * index does not know. */
    const std::string png_viewer = "[Desktop Entry]\nType=Application\nName=v\n"
                                   "Exec=fixture-app a-new %f\nMimeType=image/png;\n";
    const struct
    {
        const char *what;
        std::function<void()> change;
        std::string expected, source;
    } changes[] = {
        {"a new entry in the subfolder",
         [&] { w.entry(system_apps, "sub/a-new.desktop", "application/pdf;"); }, "a-new",
         "entries, 1 entries read"},
        {"an entry removed", [&] { unlink((apps + "/tool3.desktop").c_str()); }, "a-new",
         "entries, 1 entries read"},
        {"an entry renamed",
         [&] { rename((apps + "/tool4.desktop").c_str(), (apps + "/tool4b.desktop").c_str()); },
         "a-new", "entries, 2 entries read"},
        {"an entry replaced by rename",
         [&] { replace_by_rename(w, std::string(system_apps) + "sub/a-new.desktop", png_viewer); },
         "mupdf", "entries, 2 entries read"},
    };
    for (const auto &c : changes)
    {
        c.change();
        EXPECT_EQ(w.opened_with("a.pdf", &r), c.expected) << c.what << "\n" << r.err;
        EXPECT_EQ(index_source(r.err, apps), c.source) << c.what;
    }
    /* settled: the index made from the saved one and the entries read is saved in turn */
    sleep(3);
    EXPECT_EQ(w.opened_with("a.pdf", &r), "mupdf") << r.err;
    EXPECT_EQ(index_source(r.err, apps), "entries, 2 entries read");
    EXPECT_EQ(w.opened_with("a.pdf", &r), "mupdf") << r.err;
    EXPECT_EQ(index_source(r.err, apps), "saved index, 0 entries read");
    unlink((apps + "/sub/mupdf.desktop").c_str());
    EXPECT_EQ(w.opened_with("a.pdf", &r), "<none>") << r.err;
    EXPECT_EQ(index_source(r.err, apps), "entries, 0 entries read");
}

/* A folder with a cache that was not rewritten after a change: the entries the cache knew keep
 * the types it gives them. */
TEST(ApplicationChoice, StaleCacheReadsOnlyTheNewEntries)
{
    choice_world w;
    std::map<std::string, std::vector<std::string>> types;
    for (int i = 0; i < 10; i++)
    {
        std::string id = "tool" + std::to_string(i) + ".desktop";
        w.entry(system_apps, id, "x-test/t;");
        types["x-test/t"].push_back(id);
    }
    w.entry(system_apps, "mupdf.desktop", "application/pdf;");
    types["application/pdf"] = {"mupdf.desktop"};
    w.root.file(std::string(system_apps) + "mimeinfo.cache", mimeinfo_cache(types));
    const std::string apps = w.root.path() + "/usr/share/applications";
    sleep(3);
    run_result r;
    EXPECT_EQ(w.opened_with("a.pdf", &r), "mupdf") << r.err;
    EXPECT_EQ(index_source(r.err, apps), "mimeinfo.cache, 0 entries read");
    w.entry(system_apps, "a-new.desktop", "application/pdf;");
    EXPECT_EQ(w.opened_with("a.pdf", &r), "a-new") << r.err;
    EXPECT_EQ(index_source(r.err, apps), "entries, 1 entries read");
    /* entries the cache gives, less one that is gone */
    unlink((apps + "/tool3.desktop").c_str());
    EXPECT_EQ(w.opened_with("a.pdf", &r), "a-new") << r.err;
    EXPECT_EQ(index_source(r.err, apps), "entries, 1 entries read");
    unlink((apps + "/a-new.desktop").c_str());
    EXPECT_EQ(w.opened_with("a.pdf", &r), "mupdf") << r.err;
    EXPECT_EQ(index_source(r.err, apps), "entries, 0 entries read");
    /* settled: saved as an index of the entries, the cache's types kept */
    sleep(3);
    EXPECT_EQ(w.opened_with("a.pdf", &r), "mupdf") << r.err;
    EXPECT_EQ(index_source(r.err, apps), "entries, 0 entries read");
    EXPECT_EQ(w.opened_with("a.pdf", &r), "mupdf") << r.err;
    EXPECT_EQ(index_source(r.err, apps), "saved index, 0 entries read");
    w.entry(system_apps, "b-new.desktop", "application/pdf;");
    EXPECT_EQ(w.opened_with("a.pdf", &r), "b-new") << r.err;
    EXPECT_EQ(index_source(r.err, apps), "entries, 1 entries read");
    /* the cache itself gone: the saved index of the entries says what they list */
    unlink((apps + "/mimeinfo.cache").c_str());
    EXPECT_EQ(w.opened_with("a.pdf", &r), "b-new") << r.err;
    EXPECT_EQ(index_source(r.err, apps), "entries, 1 entries read");
}

/* Folders of the size of a large desktop are indexed and saved like small ones. */
TEST(ApplicationChoice, LargeFolderKeepsItsIndex)
{
    choice_world w;
    const std::string apps = w.root.path() + "/usr/share/applications";
    for (int i = 0; i < 25000; i++)
        w.root.file(std::string(system_apps) + "tool" + std::to_string(i) + ".desktop",
                    "[Desktop Entry]\nType=Application\nName=t\nExec=fixture-app t %f\n"
                    "MimeType=x-test/t" +
                        std::to_string(i % 50) + ";\n");
    w.entry(system_apps, "mupdf.desktop", "application/pdf;");
    sleep(3);
    run_result r;
    EXPECT_EQ(w.opened_with("a.pdf", &r), "mupdf") << r.err;
    EXPECT_EQ(index_source(r.err, apps), "entries, 25001 entries read");
    EXPECT_EQ(w.opened_with("a.pdf", &r), "mupdf") << r.err;
    EXPECT_EQ(index_source(r.err, apps), "saved index, 0 entries read");
}

} // namespace
