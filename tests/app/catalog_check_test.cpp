// The build-time dictionary check, run as the build runs it, on small fixture dictionaries.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <cctype>
#include <gtest/gtest.h>

namespace {

// One `code=path` argument goes to the tool for each entry, so a fixture directory needs a
// dictionary for all seven codes unless an override takes its place. The expected messages measure
// the other dictionaries against the Chinese text, which makes zh the reference.
const QStringList kLanguages = {QStringLiteral("zh"), QStringLiteral("en"), QStringLiteral("ja"),
                                QStringLiteral("fr"), QStringLiteral("de"), QStringLiteral("es"),
                                QStringLiteral("ru")};

// NORV_CATALOG_FIXTURES has to be a string literal, because it is joined to the slash by literal
// concatenation. The argument may name a directory, as in "valid", or one file, as in
// "broken/fr.json".
QString fixture(const QString& relative) {
    return QStringLiteral(NORV_CATALOG_FIXTURES "/") + relative;
}

// The tests expect exit code 0 for accepted dictionaries and 1 for a reported fault. The initial
// -1 equals neither, so a run that was never filled in cannot pass for either.
struct ToolRun {
    int exitCode = -1;
    QString errors;
};

// Runs the tool on <dir>/<code>.json, with overrides taking the place of single languages.
ToolRun runTool(const QString& dir, const QMap<QString, QString>& overrides = {}, QStringList extra = {}) {
    // The name turns up in messages: the cases for malformed JSON and for a value that is not a
    // string look for "fixture catalog, de (" and "fixture catalog, fr (", so changing it here
    // breaks them.
    QStringList args = {QStringLiteral("--name"), QStringLiteral("fixture")};
    // "--no-define" is a marker for this helper and not an option of the tool. It holds back the
    // default HOST value, for the test that needs the value undefined.
    if (!extra.contains(QStringLiteral("--no-define")))
        args << QStringLiteral("--define") << QStringLiteral("HOST=share.example");
    // The marker is taken out before the extras are appended, or the tool would be handed it as an
    // argument of its own.
    extra.removeAll(QStringLiteral("--no-define"));
    args << extra;
    // A language without an override falls back to its file in dir. With one override for fr, the
    // list holds fr=<override path> beside zh=<dir>/zh.json and the rest, so a test can break one
    // dictionary and keep the other six as they are.
    for (const QString& code : kLanguages)
        args << code + u'=' + overrides.value(code, dir + u'/' + code + QStringLiteral(".json"));
    QProcess tool;
    tool.start(QStringLiteral(NORV_CATALOG_TOOL), args);
    // A tool that cannot be started, or runs longer than 30 seconds, is recorded as a failure here
    // and the function still returns. ASSERT_TRUE is not possible, since GoogleTest's fatal
    // assertions need a function returning void.
    EXPECT_TRUE(tool.waitForFinished(30000));
    return ToolRun{tool.exitCode(), QString::fromUtf8(tool.readAllStandardError())};
}

// The local QFile flushes and closes when the function returns, so the content is on disk before
// the tool opens the path. The caller's QTemporaryDir owns the file and must outlive the run.
QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& content) {
    const QString path = dir.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
    return path;
}

// Given a namespace, a header path and a source path, the tool writes C++ files. The test reads
// the source back as text and does not compile it.
TEST(CatalogCheck, AcceptsConsistentDictionariesAndCompilesThem) {
    QTemporaryDir out;
    ASSERT_TRUE(out.isValid());
    const QString header = out.filePath(QStringLiteral("fixture_data.h"));
    const QString source = out.filePath(QStringLiteral("fixture_data.cpp"));
    const ToolRun run = runTool(fixture(QStringLiteral("valid")), {},
                                {QStringLiteral("--namespace"), QStringLiteral("fixture"),
                                 QStringLiteral("--header"), header, QStringLiteral("--source"), source});
    // Nothing below means anything after a failed run, so this check is fatal and prints the
    // tool's own errors.
    ASSERT_EQ(run.exitCode, 0) << run.errors.toStdString();

    QFile generated(source);
    ASSERT_TRUE(generated.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(generated.readAll());
    // Texts are compiled in with the build value filled and non-ASCII kept as it is.
    EXPECT_TRUE(text.contains(QStringLiteral("u\"访问 share.example\""))) << text.toStdString();
    // The four Russian forms stay in one string with their bars. The tool checks how many there
    // are, but leaves picking one to the code that renders the text.
    EXPECT_TRUE(text.contains(QStringLiteral("{count} день|{count} дня|{count} дней|{count} дня")));
    // The marker is replaced by the value runTool defines, share.example, and must not survive
    // anywhere in the source.
    EXPECT_FALSE(text.contains(QStringLiteral("@HOST@")));
    EXPECT_TRUE(QFile::exists(header));
}

// The faulty dictionary is a file kept among the fixtures, while the parameterized cases further
// down write theirs into a temporary directory.
TEST(CatalogCheck, CommittedBrokenDictionaryNamesLanguageAndKey) {
    const ToolRun run = runTool(fixture(QStringLiteral("valid")),
                                {{QStringLiteral("fr"), fixture(QStringLiteral("broken/fr.json"))}});
    EXPECT_EQ(run.exitCode, 1);
    // The two parts are looked for separately, so whatever the tool prints between them does not
    // matter.
    EXPECT_TRUE(run.errors.contains(QStringLiteral("fr.json: key \"files\"")) &&
                run.errors.contains(QStringLiteral("placeholder {size} of the Chinese text is missing")))
        << run.errors.toStdString();
    // Only the broken dictionary is blamed.
    EXPECT_FALSE(run.errors.contains(QStringLiteral("de.json"))) << run.errors.toStdString();
}

// The name does double duty: it labels failures, and it becomes the test's name once its other
// characters are replaced, so it must be unique within the suite. The language must be one of
// kLanguages; runTool would pass over an override for another code and the run would succeed.
struct BrokenCase {
    const char* name;
    const char* language;
    const char* json;
    QStringList expected; // every part must appear in the error output
};

class CatalogCheckFaults : public ::testing::TestWithParam<BrokenCase> {};

// The JSON is written as <language>.json because many of the expected messages begin with that
// file name. All other languages come from the valid fixture, so a failure can be traced to the
// one replaced dictionary.
TEST_P(CatalogCheckFaults, FailsNamingLanguageKeyAndFault) {
    const BrokenCase& c = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path =
        writeFile(dir, QString::fromLatin1(c.language) + QStringLiteral(".json"), QByteArray(c.json));
    const ToolRun run = runTool(fixture(QStringLiteral("valid")), {{QString::fromLatin1(c.language), path}});
    // A wrong exit code does not end the test, so the loop below still lists the parts that were
    // not found, each with the full error output.
    EXPECT_EQ(run.exitCode, 1) << c.name;
    for (const QString& part : c.expected)
        EXPECT_TRUE(run.errors.contains(part)) << c.name << ": missing \"" << part.toStdString() << "\" in\n"
                                               << run.errors.toStdString();
}

// The number of bars sets the number of forms: "{count} день|{count} дней" has one bar, so two
// forms where Russian needs four, and "{count} jour(s)" has none, so one where French needs two.
// Forms are numbered from 1: in "{count} day|days" the second lacks {count}, hence "plural form
// 2". The raw strings carry the delimiter j because a text such as "jour(s)" contains the two
// characters that would end a plain raw string. In the malformed case the colon is absent on the
// third line, hence ":3:".
INSTANTIATE_TEST_SUITE_P(
    Faults, CatalogCheckFaults,
    ::testing::Values(
        BrokenCase{
            "missing key",
            "de",
            R"j({"hello": "Hallo, {name}", "days": "{count} Tag|{count} Tage", "site": "@HOST@ öffnen"})j",
            {"de.json: missing key \"files\""}},
        BrokenCase{"surplus key",
                   "es",
                   R"j({"hello": "Hola, {name}", "days": "{count} día|{count} días",
                       "files": "{count} archivo · {size}|{count} archivos · {size}", "site": "Abrir @HOST@",
                       "bye": "Adiós"})j",
                   {"es.json", "surplus key \"bye\""}},
        BrokenCase{"added placeholder",
                   "ja",
                   R"j({"hello": "こんにちは、{name} さん", "days": "{count} 日",
                       "files": "ファイル {count} 件 · {size} · {owner}", "site": "@HOST@ を開く"})j",
                   {"ja.json: key \"files\"", "placeholder {owner} is not in the Chinese text"}},
        BrokenCase{"placeholder dropped in one plural form",
                   "en",
                   R"j({"hello": "Hello, {name}", "days": "{count} day|days",
                       "files": "{count} file · {size}|{count} files · {size}", "site": "Visit @HOST@"})j",
                   {"en.json: key \"days\" (plural form 2)", "placeholder {count}"}},
        BrokenCase{"two forms where Russian needs four",
                   "ru",
                   R"j({"hello": "Здравствуйте, {name}", "days": "{count} день|{count} дней",
                       "files": "{count} файл · {size}|{count} файла · {size}|{count} файлов · {size}|{count} файла · {size}",
                       "site": "Открыть @HOST@"})j",
                   {"ru.json: key \"days\": 2 plural form(s), 4 expected"}},
        BrokenCase{"plural forms in a one-form language",
                   "ja",
                   R"j({"hello": "こんにちは、{name} さん", "days": "{count} 日|{count} 日間",
                       "files": "ファイル {count} 件 · {size}", "site": "@HOST@ を開く"})j",
                   {"ja.json: key \"days\": 2 plural form(s), 1 expected"}},
        BrokenCase{"singular only where a plural is needed",
                   "fr",
                   R"j({"hello": "Bonjour, {name}", "days": "{count} jour(s)",
                       "files": "{count} fichier · {size}|{count} fichiers · {size}", "site": "Ouvrir @HOST@"})j",
                   {"fr.json: key \"days\": 1 plural form(s), 2 expected"}},
        BrokenCase{"keys out of order",
                   "de",
                   R"j({"days": "{count} Tag|{count} Tage", "hello": "Hallo, {name}",
                       "files": "{count} Datei · {size}|{count} Dateien · {size}", "site": "@HOST@ öffnen"})j",
                   {"de.json: key \"days\" is out of order"}},
        BrokenCase{"empty text",
                   "es",
                   R"j({"hello": " ", "days": "{count} día|{count} días",
                       "files": "{count} archivo · {size}|{count} archivos · {size}", "site": "Abrir @HOST@"})j",
                   {"es.json: key \"hello\": empty text"}},
        BrokenCase{"build value dropped",
                   "en",
                   R"j({"hello": "Hello, {name}", "days": "{count} day|{count} days",
                       "files": "{count} file · {size}|{count} files · {size}", "site": "Visit the site"})j",
                   {"en.json: key \"site\"", "build value @HOST@ of the Chinese text is missing"}},
        BrokenCase{"duplicate key",
                   "ru",
                   R"j({"hello": "Привет, {name}", "hello": "Здравствуйте, {name}",
                       "days": "{count} день|{count} дня|{count} дней|{count} дня",
                       "files": "{count} файл · {size}|{count} файла · {size}|{count} файлов · {size}|{count} файла · {size}",
                       "site": "Открыть @HOST@"})j",
                   {"ru.json", "key \"hello\" appears twice"}},
        BrokenCase{"not a flat object of strings",
                   "fr",
                   R"j({"hello": "Bonjour, {name}", "days": 2})j",
                   {"fixture catalog, fr (", "the value of key \"days\" is not a string"}},
        BrokenCase{"malformed JSON",
                   "de",
                   "{\n  \"hello\": \"Hallo, {name}\",\n  \"days\" \"x\"\n}",
                   {"fixture catalog, de (", ":3: expected ':' after key \"days\""}}),
    [](const ::testing::TestParamInfo<BrokenCase>& info) {
        // GoogleTest takes only letters, digits and underscores in a parameter's name, so "missing
        // key" becomes missing_key. Two names that differ only in punctuation would collide.
        std::string name = info.param.name;
        // The cast matters because std::isalnum is undefined for negative values, which a plain
        // char may hold.
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

// The dictionaries are the valid ones; holding back HOST is the only difference, and the fault is
// reported against zh.json.
TEST(CatalogCheck, UndefinedBuildValueStopsCompilation) {
    QTemporaryDir out;
    ASSERT_TRUE(out.isValid());
    const ToolRun run =
        runTool(fixture(QStringLiteral("valid")), {},
                {QStringLiteral("--no-define"), QStringLiteral("--namespace"), QStringLiteral("fixture"),
                 QStringLiteral("--header"), out.filePath(QStringLiteral("a.h")), QStringLiteral("--source"),
                 out.filePath(QStringLiteral("a.cpp"))});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(
        run.errors.contains(QStringLiteral("zh.json: key \"site\": build value @HOST@ is not defined")))
        << run.errors.toStdString();
    // A failed run must leave no source file, or a build could go on to compile it.
    EXPECT_FALSE(QFile::exists(out.filePath(QStringLiteral("a.cpp"))));
}

// The same dictionaries pass in the first test, so the switch alone turns their bars into faults.
// No output paths are given, which shows that the check also runs by itself.
TEST(CatalogCheck, CatalogWithoutPluralsRejectsBars) {
    // A catalog built without plural selection would show a "|" as it is.
    const ToolRun run = runTool(fixture(QStringLiteral("valid")), {}, {QStringLiteral("--no-plurals")});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(
        run.errors.contains(QStringLiteral("en.json: key \"days\": this catalog has no plural forms")))
        << run.errors.toStdString();
}

// Plural texts whose form is chosen by another placeholder than {count}.
QString countedFixture() {
    // Besides the dictionaries this directory holds counted.json, which maps a key to the
    // placeholder that chooses its form. The faulty declarations in the cases below are written to
    // temporary files.
    return fixture(QStringLiteral("counted"));
}

// The generated table has one entry for each key in dictionary order: title, visits, renewed,
// hint. A null pointer marks a text with a single form.
TEST(CatalogCheck, CountedPlaceholdersAreCompiledIn) {
    QTemporaryDir out;
    ASSERT_TRUE(out.isValid());
    const QString source = out.filePath(QStringLiteral("counted_data.cpp"));
    const ToolRun run =
        runTool(countedFixture(), {},
                {QStringLiteral("--counted"), countedFixture() + QStringLiteral("/counted.json"),
                 QStringLiteral("--namespace"), QStringLiteral("fixture"), QStringLiteral("--header"),
                 out.filePath(QStringLiteral("counted_data.h")), QStringLiteral("--source"), source});
    ASSERT_EQ(run.exitCode, 0) << run.errors.toStdString();
    QFile generated(source);
    ASSERT_TRUE(generated.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(generated.readAll());
    // In key order: "title" has one form, "visits" counts {count}, the two others what the file names.
    EXPECT_TRUE(text.contains(QStringLiteral(
        "kCounted[kKeyCount] = {\n    nullptr,\n    u\"count\",\n    u\"days\",\n    u\"max\",\n};")))
        << text.toStdString();
}

// Here the fault may lie in the declaration file, in a dictionary or in the arguments. With a null
// language, json is not read and all dictionaries come from the counted fixture.
struct CountedCase {
    const char* name;
    const char* counted;  // the counted placeholders file
    const char* language; // a dictionary replaced by `json`, or nullptr
    const char* json;
    QStringList extra;
    QStringList expected;
};

class CatalogCheckCounted : public ::testing::TestWithParam<CountedCase> {};

TEST_P(CatalogCheckCounted, FailsNamingKeyAndFault) {
    const CountedCase& c = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QMap<QString, QString> overrides;
    // Only a case that names a language gets an override; QString::fromLatin1 and QByteArray would
    // turn the null pointers of the others into empty values.
    if (c.language)
        overrides.insert(
            QString::fromLatin1(c.language),
            writeFile(dir, QString::fromLatin1(c.language) + QStringLiteral(".json"), QByteArray(c.json)));
    // The parameter is const and shared, so the arguments are extended in a copy.
    QStringList extra = c.extra;
    extra << QStringLiteral("--counted")
          << writeFile(dir, QStringLiteral("counted.json"), QByteArray(c.counted));
    const ToolRun run = runTool(countedFixture(), overrides, extra);
    EXPECT_EQ(run.exitCode, 1) << c.name;
    for (const QString& part : c.expected)
        EXPECT_TRUE(run.errors.contains(part)) << c.name << ": missing \"" << part.toStdString() << "\" in\n"
                                               << run.errors.toStdString();
}

// A text with bars needs something to count by. {count} serves without a declaration, any other
// placeholder has to be declared: the first case leaves "renewed" undeclared, the third declares
// "visits", which already has {count}. The form counts hold for declared texts too: "Um {days}
// Tag(e) verlängert" has no bar, so it is one form where German needs two.
INSTANTIATE_TEST_SUITE_P(
    Faults, CatalogCheckCounted,
    ::testing::Values(
        CountedCase{"plural text without count or declaration",
                    R"j({"hint": "max"})j",
                    nullptr,
                    nullptr,
                    {},
                    {"key \"renewed\" has plural forms but no {count}"}},
        CountedCase{
            "declared name is not a placeholder",
            R"j({"renewed": "day", "hint": "max"})j",
            nullptr,
            nullptr,
            {},
            {"counted placeholders (", "key \"renewed\": {day} is not a placeholder of the Chinese text"}},
        CountedCase{"declaration beside count",
                    R"j({"renewed": "days", "hint": "max", "visits": "count"})j",
                    nullptr,
                    nullptr,
                    {},
                    {"key \"visits\": the text has {count}, which chooses the form"}},
        CountedCase{"declaration of an unknown key",
                    R"j({"renewed": "days", "hint": "max", "gone": "days"})j",
                    nullptr,
                    nullptr,
                    {},
                    {"key \"gone\" is not in the Chinese dictionary"}},
        CountedCase{"counted text written once where German needs two forms",
                    R"j({"renewed": "days", "hint": "max"})j",
                    "de",
                    R"j({"title": "Links", "visits": "{count} Besuch|{count} Besuche",
                        "renewed": "Um {days} Tag(e) verlängert", "hint": "1–{max} Tag, Standard {default}|1–{max} Tage, Standard {default}"})j",
                    {},
                    {"de.json: key \"renewed\": 1 plural form(s), 2 expected"}},
        CountedCase{
            "three forms where Russian needs four",
            R"j({"renewed": "days", "hint": "max"})j",
            "ru",
            R"j({"title": "Ссылки", "visits": "{count} посещение|{count} посещения|{count} посещений|{count} посещения",
                        "renewed": "Продлено на {days} день|Продлено на {days} дня|Продлено на {days} дней|Продлено на {days} дня",
                        "hint": "От 1 до {max} дня, по умолчанию {default}|От 1 до {max} дней, по умолчанию {default}|От 1 до {max} дня, по умолчанию {default}"})j",
            {},
            {"ru.json: key \"hint\": 3 plural form(s), 4 expected"}},
        CountedCase{"counted file for a catalog without plural forms",
                    R"j({"renewed": "days", "hint": "max"})j",
                    nullptr,
                    nullptr,
                    {QStringLiteral("--no-plurals")},
                    {"key \"renewed\": this catalog has no plural forms"}}),
    [](const ::testing::TestParamInfo<CountedCase>& info) {
        // The renaming is the same as for the suite above: "declaration beside count" becomes
        // declaration_beside_count.
        std::string name = info.param.name;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

} // namespace
