/*
 * What opening a document costs in the desktop lookups: the MIME type of a name from the
 * machine's shared-mime-info database, through mime.cache and through the text files (load
 * and lookup together, as one request pays them, and the lookup alone), and the default
 * application from the mimeapps.list files and desktop entries of a fixture desktop with
 * 200 applications and 500 associations, and the reading of one desktop entry translated into
 * many languages, as the entries of the big desktops are.
 */
#include "xdg/application_index.h"
#include "xdg/base_dirs.h"
#include "xdg/mime_database.h"
#include "xdg/mimeapps.h"
#include "temp_tree.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace kelp::posix::xdg;
using kelp::bench::make_temp_dir;
using kelp::bench::remove_tree;

namespace
{

const char system_mime[] = "/usr/share/mime";

void write_file(const std::string &path, const std::string &content)
{
    std::string dir = path.substr(0, path.rfind('/'));
    for (size_t at = 1; (at = dir.find('/', at)) != std::string::npos; at++)
        mkdir(dir.substr(0, at).c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    std::ofstream(path, std::ios::binary) << content;
}

std::string read_whole(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

/* The machine's text files without their cache, so that the reader must parse them. */
const std::string &text_only_mime()
{
    static const std::string dir = []
    {
        std::string root = make_temp_dir();
        for (const char *name : {"globs2", "aliases", "subclasses"})
            write_file(root + "/mime/" + name, read_whole(std::string(system_mime) + "/" + name));
        atexit([] { remove_tree(text_only_mime().substr(0, text_only_mime().rfind('/'))); });
        return root + "/mime";
    }();
    return dir;
}

bool machine_has_mime(benchmark::State &state)
{
    mime_database db;
    db.load({system_mime});
    if (db.type_for_name("a.txt").empty())
    {
        state.SkipWithError("no shared-mime-info database on this machine");
        return false;
    }
    return true;
}

void mime_request(benchmark::State &state, const std::string &dir)
{
    if (!machine_has_mime(state))
        return;
    for (auto _ : state)
    {
        mime_database db;
        db.load({dir});
        benchmark::DoNotOptimize(db.with_parents(db.type_for_name("Quarterly report.odt")));
    }
}

void BM_mime_request_from_cache(benchmark::State &state)
{
    mime_request(state, system_mime);
}
BENCHMARK(BM_mime_request_from_cache);

void BM_mime_request_from_globs2(benchmark::State &state)
{
    mime_request(state, text_only_mime());
}
BENCHMARK(BM_mime_request_from_globs2);

/* The lookup alone, over names that take each road: literal, suffix, other glob, none. */
void mime_lookup(benchmark::State &state, const std::string &dir)
{
    if (!machine_has_mime(state))
        return;
    mime_database db;
    db.load({dir});
    static const char *const names[] = {"Makefile",  "notes.txt", "archive.tar.gz",
                                        "photo.JPG", "README.md", "no-suffix-at-all"};
    for (auto _ : state)
        for (const char *name : names)
            benchmark::DoNotOptimize(db.type_for_name(name));
    state.SetItemsProcessed(state.iterations() * (int64_t)(sizeof(names) / sizeof(names[0])));
}

void BM_mime_lookup_cache(benchmark::State &state)
{
    mime_lookup(state, system_mime);
}
BENCHMARK(BM_mime_lookup_cache);

void BM_mime_lookup_globs2(benchmark::State &state)
{
    mime_lookup(state, text_only_mime());
}
BENCHMARK(BM_mime_lookup_globs2);

/* The type of a file, as one request pays it: the machine's database loaded and the name
 * looked up; where the name leaves the type open, the magic file read and parsed and the
 * file's first bytes read and matched. notes.txt has one glob type and is not read; an .ogg
 * name fits several types alike; *.asc is text/plain at weight 50 and the PGP types at 10,
 * so an armoured key is read too; a name without a suffix fits none. */
void mime_sniff(benchmark::State &state, const char *name, const std::string &content)
{
    if (!machine_has_mime(state))
        return;
    std::string dir = make_temp_dir();
    std::string path = dir + "/" + name;
    write_file(path, content);
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        abort();
    for (auto _ : state)
    {
        mime_database db;
        db.load({system_mime});
        benchmark::DoNotOptimize(type_of_file(db, path, st));
    }
    remove_tree(dir);
}

void BM_mime_type_of_file_one_glob(benchmark::State &state)
{
    mime_sniff(state, "notes.txt", "%PDF-1.7\n" + std::string(4096, 'x'));
}
BENCHMARK(BM_mime_type_of_file_one_glob);

void BM_mime_sniff_ogg(benchmark::State &state)
{
    mime_sniff(state, "clip.ogg",
               std::string("OggS\0\x02", 6) + std::string(22, '\0') + "\x80theora" +
                   std::string(4096, 'x'));
}
BENCHMARK(BM_mime_sniff_ogg);

void BM_mime_sniff_lighter_glob(benchmark::State &state)
{
    mime_sniff(state, "key.asc",
               "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nmQENBF0\n" + std::string(4096, 'x'));
}
BENCHMARK(BM_mime_sniff_lighter_glob);

void BM_mime_sniff_no_suffix(benchmark::State &state)
{
    mime_sniff(state, "download", "%PDF-1.7\n" + std::string(4096, 'x'));
}
BENCHMARK(BM_mime_sniff_no_suffix);

/* A desktop of 200 applications; mimeapps.list gives defaults for 500 types, the one looked
 * up among the last, and its default is the last application. */
struct fixture_desktop
{
    std::string root;
    base_dirs dirs;

    fixture_desktop()
    {
        root = make_temp_dir();
        write_file(root + "/bin/app", "#!/bin/sh\n");
        chmod((root + "/bin/app").c_str(), 0755);
        for (int i = 0; i < 200; i++)
            write_file(root + "/share/applications/app" + std::to_string(i) + ".desktop",
                       "[Desktop Entry]\nType=Application\nName=App " + std::to_string(i) +
                           "\nName[de]=Programm\nComment=An application\nExec=app %F\n"
                           "Icon=app\nMimeType=x-test/t" +
                           std::to_string(i) + ";x-test/shared;\n");
        std::string list = "[Default Applications]\n";
        for (int i = 0; i < 500; i++)
            list +=
                "x-test/t" + std::to_string(i) + "=app" + std::to_string(i % 200) + ".desktop;\n";
        list += "text/plain=missing.desktop;app199.desktop;\n[Added Associations]\n";
        for (int i = 0; i < 100; i++)
            list += "x-test/a" + std::to_string(i) + "=app" + std::to_string(i) + ".desktop;\n";
        write_file(root + "/config/mimeapps.list", list);
        dirs.config_home = root + "/config";
        dirs.config_dirs = {root + "/etc"};
        dirs.data_home = root + "/home-share";
        dirs.data_dirs = {root + "/share"};
    }
    ~fixture_desktop() { remove_tree(root); }
};

void BM_mimeapps_default_application(benchmark::State &state)
{
    fixture_desktop desktop;
    const std::vector<std::string> types{"text/plain", "application/octet-stream"};
    for (auto _ : state)
    {
        application_index index(desktop.dirs.data_paths("/applications"), desktop.root + "/bin");
        association found;
        mimeapps_files lists(desktop.dirs);
        if (!find_application(types, lists, index, found))
            state.SkipWithError("no application found");
        benchmark::DoNotOptimize(found.entry);
    }
}
BENCHMARK(BM_mimeapps_default_application);

/* No default: the application comes from the entries' MimeType= lines. */
void BM_mimeapps_by_mime_type_lines(benchmark::State &state)
{
    fixture_desktop desktop;
    const std::vector<std::string> types{"x-test/shared"};
    for (auto _ : state)
    {
        application_index index(desktop.dirs.data_paths("/applications"), desktop.root + "/bin");
        association found;
        mimeapps_files lists(desktop.dirs);
        if (!find_application(types, lists, index, found))
            state.SkipWithError("no application found");
        benchmark::DoNotOptimize(found.entry);
    }
}
BENCHMARK(BM_mimeapps_by_mime_type_lines);

/* An entry with its Name, Comment and Keywords in 80 languages, read in one of them. */
void BM_desktop_entry_translated(benchmark::State &state)
{
    std::string text = "[Desktop Entry]\nType=Application\nExec=editor %U\nIcon=editor\n"
                       "MimeType=text/plain;text/x-csrc;\n";
    for (int i = 0; i < 80; i++)
    {
        std::string locale{(char)('a' + i / 16), (char)('a' + i % 16)}; /* "aa" to "ep" */
        text += "Name[" + locale + "]=Editor " + locale + "\nComment[" + locale +
                "]=Edit text files\nKeywords[" + locale + "]=text;edit;\n";
    }
    text += "Name=Editor\nComment=Edit text files\n";
    const char *was = getenv("LC_ALL");
    std::string saved = was ? was : "";
    setenv("LC_ALL", "de_DE.UTF-8", 1);
    for (auto _ : state)
    {
        desktop_entry entry;
        if (!parse_desktop_entry(text, entry) || entry.name != "Editor de")
            state.SkipWithError("not read as expected");
        benchmark::DoNotOptimize(entry.name);
    }
    if (was)
        setenv("LC_ALL", saved.c_str(), 1);
    else
        unsetenv("LC_ALL");
}
BENCHMARK(BM_desktop_entry_translated);

} // namespace
