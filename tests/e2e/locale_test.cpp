/*
 * The language of start's messages, chosen from LC_ALL, LC_MESSAGES and LANG the way a user
 * sets them, for the catalogue and for the system's texts after it. The runs start from an
 * empty environment, so the machine's own locale settings never leak in, and nothing here
 * needs the locales to be installed in the C library.
 */
#include "run.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <iconv.h>
#include <string.h>

#include <map>
#include <ostream>
#include <string>

using kelp::test::dos;
using kelp::test::escaped;
using kelp::test::helper;
using kelp::test::read_file;
using kelp::test::run_options;
using kelp::test::run_result;
using kelp::test::run_start;
using kelp::test::sandbox;
using kelp::test::temp_dir;

namespace
{

/* Message 104 of the tables the cases below end up in. */
const std::string english = "Could not translate the specified Unix filename to a DOS filename.";
const std::string german =
    "Der angegebene Unix-Dateiname konnte nicht in einen DOS-Dateinamen umgewandelt werden.";
const std::string japanese = "指定した Unix ファイル名を DOS ファイル名に変換できませんでした。";
const std::string brazilian = "Não foi possível converter o nome de arquivo Unix especificado em "
                              "um nome de arquivo DOS.";
const std::string portuguese = "Não foi possível converter o nome de ficheiro Unix especificado "
                               "num nome de ficheiro DOS.";
const std::string chinese_traditional = "無法將指定的 Unix 檔案名稱轉換為 DOS 檔案名稱。";
const std::string chinese_simplified = "无法将指定的 Unix 文件名转换为 DOS 文件名。";
const std::string asturian =
    "Nun se pudo tornar el nome de ficheru Unix especificáu nun nome de ficheru DOS.";

struct language_case
{
    const char *name;
    std::map<std::string, std::string> env;
    const std::string &message;
};

void PrintTo(const language_case &c, std::ostream *os)
{
    *os << c.name;
}

const language_case language_cases[] = {
    {"nothing_set", {}, english},
    {"c_locale", {{"LANG", "C"}}, english},
    {"posix_locale", {{"LANG", "POSIX"}}, english},
    {"c_utf8", {{"LANG", "C.UTF-8"}}, english},
    {"unknown_language", {{"LANG", "xx_YY.UTF-8"}}, english},
    {"garbage", {{"LANG", "=;/../\x01"}}, english},
    {"german", {{"LANG", "de_DE.UTF-8"}}, german},
    {"german_language_only", {{"LANG", "de"}}, german},
    {"german_with_modifier", {{"LANG", "de_DE@euro"}}, german},
    {"austrian_falls_back_to_german", {{"LANG", "de_AT.UTF-8"}}, german},
    {"japanese", {{"LC_ALL", "ja_JP.UTF-8"}}, japanese},
    {"portuguese_brazil", {{"LANG", "pt_BR.UTF-8"}}, brazilian},
    {"portuguese_portugal", {{"LANG", "pt_PT.UTF-8"}}, portuguese},
    {"chinese_taiwan", {{"LANG", "zh_TW.UTF-8"}}, chinese_traditional},
    {"chinese_china", {{"LANG", "zh_CN.UTF-8"}}, chinese_simplified},
    {"hong_kong_takes_traditional", {{"LANG", "zh_HK.UTF-8"}}, chinese_traditional},
    {"asturian", {{"LANG", "ast_ES.UTF-8"}}, asturian},
    {"lc_all_beats_lc_messages",
     {{"LC_ALL", "de_DE.UTF-8"}, {"LC_MESSAGES", "ja_JP.UTF-8"}, {"LANG", "pt_BR.UTF-8"}},
     german},
    {"lc_messages_beats_lang", {{"LC_MESSAGES", "ja_JP.UTF-8"}, {"LANG", "de_DE.UTF-8"}}, japanese},
    {"empty_lc_all_is_unset", {{"LC_ALL", ""}, {"LC_MESSAGES", "de_DE.UTF-8"}}, german},
    {"empty_lc_messages_is_unset", {{"LC_MESSAGES", ""}, {"LANG", "pt_PT.UTF-8"}}, portuguese},
    {"lc_all_c_means_english", {{"LC_ALL", "C"}, {"LANG", "de_DE.UTF-8"}}, english},
};

class message_language : public testing::TestWithParam<language_case>
{
};

/* A Unix name that does not exist ends in message 104, the shortest message to compare. */
TEST_P(message_language, unix_name_failure)
{
    temp_dir dir;
    run_options options;
    options.clean_env = true;
    options.env = GetParam().env;
    run_result r = run_start({"/unix", dir.path() + "/missing"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, GetParam().message) << escaped(r.out);
}

INSTANTIATE_TEST_SUITE_P(locales, message_language, testing::ValuesIn(language_cases),
                         [](const testing::TestParamInfo<language_case> &info)
                         { return std::string(info.param.name); });

struct usage_case
{
    const char *name;
    const char *lang;
    const char *first_line;
    const char *min_line; /* line 12 */
};

void PrintTo(const usage_case &c, std::ostream *os)
{
    *os << c.name;
}

const usage_case usage_cases[] = {
    {"german", "de_DE.UTF-8", "Startet ein Programm oder öffnet ein Dokument in dem Programm, das",
     "/min            Startet das Programm minimiert."},
    {"american", "en_US.UTF-8",
     "Start a program, or open a document in the program normally used for files",
     "/min           Start the program minimized."},
    {"british", "en_GB.UTF-8",
     "Start a program, or open a document in the program normally used for files",
     "/min           Start the program minimised."},
    {"c_locale_is_american", "C",
     "Start a program, or open a document in the program normally used for files",
     "/min           Start the program minimized."},
    {"russian_carries_english", "ru_RU.UTF-8",
     "Start a program, or open a document in the program normally used for files",
     "/min           Start the program minimized."},
};

class usage_language : public testing::TestWithParam<usage_case>
{
};

TEST_P(usage_language, help)
{
    run_options options;
    options.clean_env = true;
    options.env = {{"LANG", GetParam().lang}};
    run_result r = run_start({"/?"}, options);
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> lines;
    size_t begin = 0;
    for (size_t nl; (nl = r.out.find('\n', begin)) != std::string::npos; begin = nl + 1)
        lines.push_back(r.out.substr(begin, nl - begin));
    EXPECT_EQ(begin, r.out.size()) << "text after the last line feed";
    ASSERT_EQ(lines.size(), 27u) << escaped(r.out);
    EXPECT_EQ(lines[0], GetParam().first_line);
    EXPECT_EQ(lines[11], GetParam().min_line);
}

INSTANTIATE_TEST_SUITE_P(locales, usage_language, testing::ValuesIn(usage_cases),
                         [](const testing::TestParamInfo<usage_case> &info)
                         { return std::string(info.param.name); });

/* Text in a character set, as UTF-8; "<not ...>" when it is not valid there. */
std::string to_utf8(const std::string &text, const char *charset)
{
    iconv_t cd = iconv_open("UTF-8", charset);
    if (cd == (iconv_t)-1)
        return std::string("<no converter for ") + charset + ">";
    std::string in = text, out(text.size() * 4, '\0');
    char *src = in.data(), *dst = out.data();
    size_t src_left = in.size(), dst_left = out.size();
    size_t done = iconv(cd, &src, &src_left, &dst, &dst_left);
    iconv_close(cd);
    if (done == (size_t)-1 || src_left)
        return std::string("<not ") + charset + ">";
    out.resize(out.size() - dst_left);
    return out;
}

/*
 * Redirected to a file, the usage text is in the code page of the locale's character set: the
 * same text as in a UTF-8 locale of the language, in other bytes where the character set
 * differs, without a byte-order mark or a NUL.
 */
TEST(redirected_output, is_in_the_locale_code_page)
{
    const struct
    {
        const char *lang, *utf8_lang, *charset;
    } cases[] = {
        {"de_DE.UTF-8", "de_DE.UTF-8", "UTF-8"},
        {"de_DE.ISO-8859-1", "de_DE.UTF-8", "ISO-8859-1"},
        {"ja_JP.eucJP", "ja_JP.UTF-8", "EUC-JP"},
    };
    for (const auto &c : cases)
    {
        temp_dir dir;
        run_options options;
        options.clean_env = true;
        options.env = {{"LANG", c.utf8_lang}};
        std::string text = run_start({"/?"}, options).out;
        options.env = {{"LANG", c.lang}};
        options.out_file = dir.path() + "/usage.txt";
        run_result r = run_start({"/?"}, options);
        EXPECT_EQ(r.status, 1) << c.lang;
        std::string bytes = read_file(options.out_file);
        EXPECT_EQ(to_utf8(bytes, c.charset), text) << c.lang << ": " << escaped(bytes);
        EXPECT_EQ(bytes == text, strcmp(c.charset, "UTF-8") == 0) << c.lang;
        EXPECT_EQ(bytes.find('\0'), std::string::npos) << c.lang;
        EXPECT_NE(bytes.rfind("\xef\xbb\xbf", 0), 0u) << c.lang;
        EXPECT_NE(text.rfind("Start a program", 0), 0u) << c.lang << ": expected a translation";
    }
}

/* A name that is not UTF-8 came in the user's own code page: messages give it back as typed,
 * in every code page, not as the default character. */
TEST(redirected_output, gives_back_names_that_are_not_utf8_as_typed)
{
    const std::string name = "n\xf6pe";
    for (const char *lang : {"C", "de_DE.ISO-8859-1", "ja_JP.eucJP", "de_DE.UTF-8"})
    {
        temp_dir dir;
        run_options options;
        options.clean_env = true;
        options.cwd = dir.path();
        options.env = {{"LANG", lang}, {"PATH", dir.path()}};
        run_result r = run_start({name}, options);
        EXPECT_EQ(r.status, 1) << lang;
        EXPECT_NE(r.out.find(" " + name + " "), std::string::npos)
            << lang << ": " << escaped(r.out);
    }
}

/*
 * A failed launch in one language from end to end: message 103, ": " and the system's text,
 * in the user's language or, where the catalogue keeps 103 in English, all in English. To a
 * pipe in the UTF-8 locale of the language, and to a file in a locale of another character
 * set, whose bytes must be the same text in that character set. "{}" in a system text stands
 * for the target's DOS path.
 */
struct failure_language
{
    const char *name;
    const char *utf8_locale, *file_locale, *file_charset;
    std::string head; /* message 103 and ": " */
    std::string missing_file, missing_directory, no_handler, not_a_program;
};

void PrintTo(const failure_language &c, std::ostream *os)
{
    *os << c.name;
}

const failure_language failure_languages[] = {
    {"german", "de_DE.UTF-8", "de_DE.ISO-8859-1", "ISO-8859-1",
     "Die Anwendung konnte nicht gestartet werden, oder der angegebenen Datei ist keine "
     "Anwendung zugeordnet.\nShellExecuteEx fehlgeschlagen: ",
     "Die Datei missing.txt wurde nicht gefunden.", "Der Pfad notes.txt wurde nicht gefunden.",
     "Der Datei {} ist keine Anwendung zugeordnet.",
     "{} ist kein Programm, das dieses System ausführen kann."},
    {"french", "fr_FR.UTF-8", "fr_FR.ISO-8859-1", "ISO-8859-1",
     "L'application n'a pas pu être démarrée, ou aucune application n'est associée au fichier "
     "spécifié.\nÉchec de ShellExecuteEx: ",
     "Le fichier missing.txt est introuvable.", "Le chemin d'accès notes.txt est introuvable.",
     "Aucune application n'est associée à {}.",
     "{} n'est pas un programme que ce système peut exécuter."},
    {"japanese", "ja_JP.UTF-8", "ja_JP.eucJP", "EUC-JP",
     "アプリケーションを起動できないか、指定したファイルに関連付けられたアプリケーションがありませ"
     "ん。\nShellExecuteEx が失敗しました: ",
     "ファイル missing.txt が見つかりません。", "パス notes.txt が見つかりません。",
     "{} に関連付けられたアプリケーションがありません。",
     "{} は、このシステムで実行できるプログラムではありません。"},
    {"portuguese_brazil", "pt_BR.UTF-8", "pt_BR.ISO-8859-1", "ISO-8859-1",
     "Não foi possível iniciar o aplicativo, ou não há aplicativo associado ao arquivo "
     "especificado.\nFalha em ShellExecuteEx: ",
     "O arquivo missing.txt não foi encontrado.", "O caminho notes.txt não foi encontrado.",
     "Não há aplicativo associado a {}.", "{} não é um programa que este sistema possa executar."},
    {"russian", "ru_RU.UTF-8", "ru_RU.KOI8-R", "KOI8-R",
     "Не удалось запустить приложение, или с указанным файлом не связано ни одно приложение.\n"
     "Ошибка ShellExecuteEx: ",
     "Файл missing.txt не найден.", "Путь notes.txt не найден.",
     "С {} не связано ни одно приложение.",
     "{} не является программой, которую может запустить эта система."},
    /* Hebrew keeps 103 in English, and so the system's texts. */
    {"hebrew_keeps_english", "he_IL.UTF-8", "he_IL.ISO-8859-8", "ISO-8859-8",
     "Application could not be started, or no application associated with the specified "
     "file.\nShellExecuteEx failed: ",
     "The file missing.txt was not found.", "The path notes.txt was not found.",
     "No application is associated with {}.", "{} is not a program that this system can run."},
};

class failure_message_language : public testing::TestWithParam<failure_language>
{
};

TEST_P(failure_message_language, prints_the_system_text_in_the_catalogues_language)
{
    const failure_language &c = GetParam();
    sandbox box;
    std::string document = box.root.file("work/doc.unknown-type", "plain words\n");
    std::string image =
        box.root.file("work/truncated", read_file(helper("report")).substr(0, 64), 0755);
    auto with_path = [](std::string text, const std::string &path)
    {
        text.replace(text.find("{}"), 2, dos(path));
        return text;
    };
    const struct
    {
        const char *what;
        std::vector<std::string> args;
        std::string text;
    } failures[] = {
        {"missing file", {"missing.txt"}, c.missing_file},
        {"missing directory",
         {"/d", dos(box.root.path() + "/no-such-dir"), "notes.txt"},
         c.missing_directory},
        {"no handler", {"doc.unknown-type"}, with_path(c.no_handler, document)},
        {"not a program", {"/b", "truncated"}, with_path(c.not_a_program, image)},
    };
    for (const auto &f : failures)
    {
        SCOPED_TRACE(f.what);
        run_options o = box.options();
        o.env["PATHEXT"] = ";"; /* no retry: the error is that of the one attempt */
        o.env["LC_ALL"] = c.utf8_locale;
        run_result piped = run_start(f.args, o);
        EXPECT_EQ(piped.status, 1);
        EXPECT_EQ(piped.out, c.head + f.text + "\n") << escaped(piped.out);

        o.env["LC_ALL"] = c.file_locale;
        o.out_file = box.root.path() + "/out.txt";
        run_result to_file = run_start(f.args, o);
        EXPECT_EQ(to_file.status, 1);
        std::string bytes = read_file(o.out_file);
        EXPECT_EQ(to_utf8(bytes, c.file_charset), piped.out) << escaped(bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(locales, failure_message_language, testing::ValuesIn(failure_languages),
                         [](const testing::TestParamInfo<failure_language> &info)
                         { return std::string(info.param.name); });

} // namespace
