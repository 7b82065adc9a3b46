/*
 * The type `start` gives a document, end to end, on small files with the headers of real
 * formats: names whose globs give several types of different weights, several of one weight,
 * a type that refines another by content, and the names that must not be read. Each table
 * runs on one shared-mime-info folder, through its mime.cache and through its text files
 * alone; the machine's database where it is installed, and a private one made by
 * update-mime-database from a small package with types that Debian's database lacks. Where
 * GLib settles a type by the same rule, `gio info` must give the same type.
 */
#include "run.h"
#include "sandbox.h"
#include "trace_records.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

using namespace kelp::test;
using namespace std::string_literals;

namespace
{

const char machine_mime[] = "/usr/share/mime";

struct detection_case
{
    const char *name;
    std::string content;
    const char *type;
    bool glib_agrees; /* GLib settles this file by the same rule */
};

/* A program of that name on PATH, or "". */
std::string on_path(const std::string &name)
{
    const char *path = getenv("PATH");
    std::istringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0)
            return dir + "/" + name;
    return "";
}

std::string zeros(size_t n)
{
    return std::string(n, '\0');
}

const std::string ole_header = "\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1";
const std::string pgp_key = "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nmQENBF0\n"
                            "-----END PGP PUBLIC KEY BLOCK-----\n";
/* The PNG signature and an IHDR chunk; the next chunk's type is at 37. */
const std::string png_start = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s + zeros(17);

/* Five MPEG transport stream packets: a sync byte every 188 bytes. */
std::string transport_stream()
{
    std::string ts;
    for (int i = 0; i < 5; i++)
        ts += "G" + zeros(187);
    return ts;
}

/* An ELF relocatable object (e_type 1), as a kernel module is. */
std::string elf_object()
{
    return "\x7f"
           "ELF\x02\x01\x01\0"s +
           zeros(8) + "\x01\0>\0"s + zeros(44);
}

/* The type in start's "type" record, or what went wrong. */
std::string type_from_start(const sandbox &box, const std::string &name)
{
    run_options o = box.options("trace+shell");
    o.env["KELP_REPORT"] = box.root.path() + "/report";
    run_result r = run_start({"/wait", name}, o);
    for (const trace_record &rec : find_records(r.err, "trace:shell:choose_application"))
        if (rec.text.compare(0, 5, "type ") == 0)
            return rec["type"];
    return "<no type record> " + r.err;
}

/* GLib's types for the files of the work folder, with `data_dir` as the only data folder. */
std::map<std::string, std::string> types_from_gio(const std::string &gio, const sandbox &box,
                                                  const std::string &data_dir,
                                                  const std::vector<std::string> &names)
{
    std::map<std::string, std::string> types;
    run_options o;
    o.clean_env = true;
    o.env = {{"HOME", box.root.path() + "/home"},
             {"XDG_DATA_HOME", box.root.path() + "/home/.local/share"},
             {"XDG_DATA_DIRS", data_dir},
             {"XDG_CONFIG_HOME", box.root.path() + "/home/.config"},
             {"GIO_USE_VFS", "local"}};
    o.cwd = box.work;
    std::vector<std::string> argv{gio, "info", "-a", "standard::content-type"};
    argv.insert(argv.end(), names.begin(), names.end());
    run_result r = run(argv, o);
    /* One "uri: file:///…/name" line per file, its type a few lines below. */
    std::istringstream out(r.out);
    std::string current;
    const std::string key = "standard::content-type: ";
    for (std::string line; std::getline(out, line);)
        if (line.compare(0, 5, "uri: ") == 0)
            current = line.substr(line.rfind('/') + 1);
        else if (line.find(key) != std::string::npos)
            types[current] = line.substr(line.find(key) + key.size());
    return types;
}

/* Each case through the folder's mime.cache and through its text files alone, and, where the
 * rule is GLib's too, through gio. `mime` is a complete shared-mime-info folder. */
void check_table(const std::string &mime, const std::vector<detection_case> &cases)
{
    sandbox box;
    box.root.symlink(helper("report"), "bin/fixture-app");
    box.root.file("usr/share/applications/any.desktop",
                  "[Desktop Entry]\nType=Application\nName=Any\nExec=fixture-app %f\n"
                  "MimeType=application/octet-stream;\n");
    std::vector<std::string> names;
    for (const detection_case &c : cases)
    {
        box.root.file("work/" + std::string(c.name), c.content);
        names.push_back(c.name);
    }
    std::string text_only = box.root.mkdir("text-only/mime");
    for (const char *file : {"globs2", "magic", "aliases", "subclasses"})
        box.root.file("text-only/mime/" + std::string(file), read_file(mime + "/" + file));

    for (const std::string &road : {mime, text_only})
    {
        std::string link = box.root.path() + "/usr/share/mime";
        unlink(link.c_str());
        box.root.symlink(road, "usr/share/mime");
        for (const detection_case &c : cases)
            EXPECT_EQ(type_from_start(box, c.name), c.type)
                << c.name << (road == mime ? " (mime.cache)" : " (globs2)");
    }

    std::string gio = on_path("gio");
    if (gio.empty())
        return; /* libglib2.0-bin is not installed */
    std::map<std::string, std::string> glib =
        types_from_gio(gio, box, mime.substr(0, mime.rfind('/')), names);
    ASSERT_EQ(glib.size(), names.size()) << "gio info gave no type for some of the files";
    for (const detection_case &c : cases)
    {
        if (c.glib_agrees)
        {
            EXPECT_EQ(glib[c.name], c.type) << c.name << " (gio)";
        }
    }
}

/* Debian's database: the types it has. */
TEST(MimeDetection, MachineDatabase)
{
    struct stat st;
    if (stat((std::string(machine_mime) + "/mime.cache").c_str(), &st) != 0)
        GTEST_SKIP() << "no shared-mime-info database on this machine";
    const std::vector<detection_case> cases = {
        /* a heavier glob does not hide a content match: *.asc is text/plain at weight 50,
         * application/pgp-keys at 10 */
        {"key.asc", pgp_key, "application/pgp-keys", true},
        {"notes.asc", "just words\n", "text/plain", true},
        {"key.key", pgp_key, "application/pgp-keys", true}, /* Keynote's *.key is 80 */
        {"new.py", "#!/usr/bin/python3\nprint()\n", "text/x-python3", true}, /* text/x-python 60 */
        {"plain.py", "print()\n", "text/x-python", true},
        {"module.mod", elf_object(), "application/x-object", true}, /* audio/x-mod is heavier */
        {"song.mod", zeros(1080) + "M.K." + zeros(100), "audio/x-mod", true},
        {"wii.wad", "\0\0\0\x20Is\0\0"s + zeros(56), "application/x-wii-wad", true},
        {"doom.wad", "IWAD" + zeros(12), "application/x-doom-wad", true},
        {"sega.iso", "SEGADISCSYSTEM  " + zeros(240) + "SEGA" + zeros(64),
         "application/x-sega-cd-rom", true},
        {"disc.iso", zeros(32769) + "CD001" + zeros(64), "application/x-cd-image", true},
        /* globs of one weight: the content decides */
        {"clip.ts", transport_stream(), "video/mp2t", true},
        {"lang.ts", "<TS version=\"2.1\" language=\"de\">\n</TS>\n", "text/vnd.trolltech.linguist",
         true},
        {"raw.spx", "Speex   1.2" + zeros(80), "audio/x-speex", true},
        {"ogg.spx", "OggS\0\x02"s + zeros(20) + "\x01\x50Speex   " + zeros(72), "audio/x-speex+ogg",
         true},
        {"genesis.smd", zeros(256) + "SEGA GENESIS    " + zeros(64), "application/x-genesis-rom",
         true},
        {"book.pdb", zeros(60) + "TEXtREAd" + zeros(20), "application/x-aportisdoc", true},
        /* names whose globs give one type are not read */
        {"report.txt", "%PDF-1.7\n", "text/plain", true},
        {"Makefile", "%PDF-1.7\n", "text/x-makefile", true},
        {"README.md", "%PDF-1.7\n", "text/markdown", true},                 /* not README* */
        {"a.tar.gz", "\x01\x02junk", "application/x-compressed-tar", true}, /* not *.gz */
        /* no glob: the content, else text or not */
        {"report", "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n", "application/pdf", true},
        {"latin1",
         "gr\xfc\xdf"
         "e\n",
         "text/plain", true},
        {"blob", "\x01\x02\x03", "application/octet-stream", true},
        /* GLib gives every empty file text/plain unread; here the name's types are tried */
        {"empty.py", "", "text/x-python", false},
    };
    check_table(machine_mime, cases);
}

/* A private folder made from a package, for types that Debian's database lacks or has
 * differently (a newer database has them so). */
const char newer_types[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<mime-info xmlns="http://www.freedesktop.org/standards/shared-mime-info">
  <mime-type type="application/x-ole-storage">
    <magic priority="50"><match type="string" offset="0" value="\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1"/></magic>
  </mime-type>
  <mime-type type="application/vnd.stardivision.writer">
    <sub-class-of type="application/x-ole-storage"/>
    <glob pattern="*.sdw" weight="60"/>
  </mime-type>
  <mime-type type="application/x-starwriter">
    <sub-class-of type="application/x-ole-storage"/>
    <magic priority="90">
      <match type="string" offset="0" value="\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1">
        <match type="string" offset="2048:4096" value="StarWriter"/>
      </match>
    </magic>
    <glob pattern="*.sdw" weight="40"/>
  </mime-type>
  <mime-type type="application/x-msdownload">
    <glob pattern="*.exe" weight="60"/>
  </mime-type>
  <mime-type type="application/x-dosexec">
    <magic priority="50"><match type="string" offset="0" value="MZ"/></magic>
    <glob pattern="*.exe" weight="50"/>
  </mime-type>
  <mime-type type="application/vnd.microsoft.portable-executable">
    <sub-class-of type="application/x-dosexec"/>
    <magic priority="60">
      <match type="string" offset="0" value="MZ"><match type="string" offset="64:512" value="PE\0\0"/></match>
    </magic>
    <glob pattern="*.exe" weight="50"/>
  </mime-type>
  <mime-type type="application/x-x509-ca-cert">
    <magic priority="50"><match type="string" offset="0" value="-----BEGIN CERTIFICATE-----"/></magic>
    <glob pattern="*.crt" weight="50"/>
  </mime-type>
  <mime-type type="application/x-commodore-crt">
    <magic priority="50"><match type="string" offset="0" value="C64 CARTRIDGE   "/></magic>
    <glob pattern="*.crt" weight="40"/>
  </mime-type>
  <mime-type type="text/x-python">
    <magic priority="50"><match type="string" offset="0" value="#!/usr/bin/python"/></magic>
    <glob pattern="*.py" weight="60"/>
  </mime-type>
  <mime-type type="text/x-python3">
    <sub-class-of type="text/x-python"/>
    <magic priority="60"><match type="string" offset="0" value="#!/usr/bin/python3"/></magic>
    <glob pattern="*.py" weight="50"/>
  </mime-type>
  <mime-type type="text/x-python2">
    <sub-class-of type="text/x-python"/>
    <magic priority="60"><match type="string" offset="0" value="#!/usr/bin/python2"/></magic>
    <glob pattern="*.py" weight="40"/>
  </mime-type>
  <mime-type type="image/png">
    <magic priority="50"><match type="string" offset="0" value="\x89PNG\r\n\x1a\n"/></magic>
    <glob pattern="*.png" weight="50"/>
  </mime-type>
  <mime-type type="image/apng">
    <sub-class-of type="image/png"/>
    <magic priority="60">
      <match type="string" offset="0" value="\x89PNG\r\n\x1a\n"><match type="string" offset="37" value="acTL"/></match>
    </magic>
    <glob pattern="*.png" weight="40"/>
  </mime-type>
  <mime-type type="text/markdown">
    <glob pattern="*.md"/>
  </mime-type>
  <mime-type type="application/x-genesis-rom">
    <magic priority="50"><match type="string" offset="256" value="SEGA MEGA DRIVE"/></magic>
    <glob pattern="*.md"/>
  </mime-type>
  <mime-type type="application/x-kelp-current">
    <alias type="application/x-kelp-former"/>
  </mime-type>
  <mime-type type="application/x-kelp-former">
    <glob pattern="*.kelpformer"/>
    <magic priority="50"><match type="string" offset="0" value="KELP-FORMER"/></magic>
  </mime-type>
</mime-info>
)";

TEST(MimeDetection, NewerTypesFromAPackage)
{
    std::string update = on_path("update-mime-database");
    if (update.empty())
        GTEST_SKIP() << "update-mime-database (shared-mime-info) is not installed";
    temp_dir data;
    data.file("share/mime/packages/kelp-newer-types.xml", newer_types);
    run_result built = run({update, data.path() + "/share/mime"});
    ASSERT_EQ(built.status, 0) << built.err;

    const std::string pe_header =
        "MZ" + std::string(58, '\x90') + "\x80\0\0\0"s + zeros(64) + "PE\0\0"s + zeros(64);
    const std::vector<detection_case> cases = {
        /* a content match of priority 80 or more beats a heavier glob */
        {"letter.sdw", ole_header + zeros(2100) + "StarWriter" + zeros(64),
         "application/x-starwriter", true},
        {"other.sdw", ole_header + zeros(3000), "application/vnd.stardivision.writer", true},
        /* below 80, the first glob type that is the match or a subclass of it */
        {"dos.exe", "MZ" + std::string(62, '\x90') + zeros(64), "application/x-dosexec", true},
        {"win.exe", pe_header, "application/vnd.microsoft.portable-executable", true},
        {"tool.exe", "\x01\x02\x03", "application/x-msdownload", true},
        {"game.crt", "C64 CARTRIDGE   \0\0\0\x40\x01\0"s + zeros(40), "application/x-commodore-crt",
         true},
        {"cert.crt", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n",
         "application/x-x509-ca-cert", true},
        {"old.py", "#!/usr/bin/python2\nprint 'hi'\n", "text/x-python2", true},
        {"new.py", "#!/usr/bin/python3\nprint('hi')\n", "text/x-python3", true},
        {"plain.py", "print('hi')\n", "text/x-python", true},
        /* one weight: the content decides; text picks a text type */
        {"game.md", zeros(256) + "SEGA MEGA DRIVE " + zeros(64), "application/x-genesis-rom", true},
        {"notes.md", "# Title\n\nwords\n", "text/markdown", true},
        /* a type that refines another by content */
        {"moving.png", png_start + "\0\0\0\x08"s + "acTL" + zeros(20), "image/apng", true},
        {"still.png", png_start + "\0\0\0\x08IDAT"s + zeros(20), "image/png", true},
        /* the canonical name for a glob's alias and a content rule's; GLib keeps the alias */
        {"x.kelpformer", "data", "application/x-kelp-current", false},
        {"former", "KELP-FORMER\n", "application/x-kelp-current", false},
    };
    check_table(data.path() + "/share/mime", cases);
}

} // namespace
