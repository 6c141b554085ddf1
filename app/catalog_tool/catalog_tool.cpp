// norv_catalog_tool: checks the translation dictionaries of one catalog and compiles them into C++.
//
//   norv_catalog_tool --name <catalog> [--no-plurals] [--counted <file.json>] [--define NAME=VALUE]...
//                     [--namespace <ns> --header <out.h> --source <out.cpp>] <code>=<file.json>...
//
// The first dictionary given is the reference (Chinese): it fixes the key set, the key order and the
// placeholders. Every other dictionary must hold the same keys in the same order, keep each placeholder
// {name} and each build value @NAME@ of the reference text in every plural form, and write the number of
// plural forms its language needs. All faults are listed on standard error, each naming the dictionary
// and the key, and the tool exits with status 1, so a broken dictionary stops the build. Without
// --header/--source it only checks (the tests run it that way on broken fixtures).
//
// Plural texts and their counted placeholder: a key is a plural text when a language with several forms
// writes it with "|", or when the counted file names it. Without --counted every plural text is chosen
// by a value named "count" that the caller passes (the application catalog's convention). With it, the
// form is chosen by the number of {count} when the Chinese text has that placeholder; otherwise the
// counted file (a flat JSON object of key to placeholder name, such as "links.success.renewed": "days")
// must name the one placeholder that counts. A plural text without either, a name that is not a
// placeholder of the text, a declaration beside {count}, or one for a key that is not in the catalog is
// a fault. The generated kCounted table holds the counted placeholder of every plural key, so the
// lookup never has to guess.
#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <QString>
#include <QStringDecoder>
#include <QStringList>

#include <cstdio>
#include <optional>

namespace {

struct Entry {
    QString key;
    QString text;
    int line = 0;
};

struct Dictionary {
    QString code;
    QString path;
    QList<Entry> entries;
};

QStringList g_errors;

void fail(const QString& message) {
    g_errors << message;
}

// A strict reader for one flat JSON object of string members, keeping the members in file order
// (QJsonObject sorts its keys, and the order is part of what we check).
class FlatObjectReader {
public:
    FlatObjectReader(QString text, QString where) : m_text(std::move(text)), m_where(std::move(where)) {}

    std::optional<QList<Entry>> read() {
        QList<Entry> entries;
        skipSpace();
        if (!take(u'{')) return error(QStringLiteral("expected '{' at the start of the object"));
        skipSpace();
        if (take(u'}')) return finish(entries);
        for (;;) {
            skipSpace();
            const int line = m_line;
            if (peek() != u'"') return error(QStringLiteral("expected a quoted key"));
            auto key = readString();
            if (!key) return std::nullopt;
            skipSpace();
            if (!take(u':')) return error(QStringLiteral("expected ':' after key \"%1\"").arg(*key));
            skipSpace();
            if (peek() != u'"')
                return error(QStringLiteral("the value of key \"%1\" is not a string").arg(*key));
            auto value = readString();
            if (!value) return std::nullopt;
            entries.append(Entry{*key, *value, line});
            skipSpace();
            if (take(u',')) continue;
            if (take(u'}')) return finish(entries);
            return error(QStringLiteral("expected ',' or '}' after key \"%1\"").arg(*key));
        }
    }

private:
    std::optional<QList<Entry>> finish(QList<Entry> entries) {
        skipSpace();
        if (m_pos != m_text.size()) return error(QStringLiteral("unexpected text after the object"));
        return entries;
    }

    std::nullopt_t error(const QString& message) {
        fail(QStringLiteral("%1:%2: %3").arg(m_where).arg(m_line).arg(message));
        return std::nullopt;
    }

    QChar peek() const { return m_pos < m_text.size() ? m_text.at(m_pos) : QChar(); }

    bool take(char16_t c) {
        if (peek() != QChar(c)) return false;
        ++m_pos;
        return true;
    }

    void skipSpace() {
        while (m_pos < m_text.size()) {
            const QChar c = m_text.at(m_pos);
            if (c == u'\n')
                ++m_line;
            else if (c != u' ' && c != u'\t' && c != u'\r')
                break;
            ++m_pos;
        }
    }

    std::optional<int> hex4() {
        if (m_pos + 4 > m_text.size()) return std::nullopt;
        bool ok = false;
        const int value = m_text.mid(m_pos, 4).toInt(&ok, 16);
        if (!ok) return std::nullopt;
        m_pos += 4;
        return value;
    }

    std::optional<QString> readString() {
        ++m_pos; // opening quote
        QString out;
        while (m_pos < m_text.size()) {
            const QChar c = m_text.at(m_pos++);
            if (c == u'"') return out;
            if (c.unicode() < 0x20) {
                error(QStringLiteral("raw control character in a string (write it as an escape)"));
                return std::nullopt;
            }
            if (c != u'\\') {
                out.append(c);
                continue;
            }
            if (m_pos >= m_text.size()) break;
            const QChar e = m_text.at(m_pos++);
            switch (e.unicode()) {
            case u'"':
                out.append(u'"');
                break;
            case u'\\':
                out.append(u'\\');
                break;
            case u'/':
                out.append(u'/');
                break;
            case u'b':
                out.append(u'\b');
                break;
            case u'f':
                out.append(u'\f');
                break;
            case u'n':
                out.append(u'\n');
                break;
            case u'r':
                out.append(u'\r');
                break;
            case u't':
                out.append(u'\t');
                break;
            case u'u': {
                auto unit = hex4();
                if (!unit) {
                    error(QStringLiteral("bad \\u escape"));
                    return std::nullopt;
                }
                out.append(QChar(char16_t(*unit)));
                break;
            }
            default:
                error(QStringLiteral("unknown escape \\%1").arg(e));
                return std::nullopt;
            }
        }
        error(QStringLiteral("unterminated string"));
        return std::nullopt;
    }

    QString m_text;
    QString m_where;
    qsizetype m_pos = 0;
    int m_line = 1;
};

std::optional<Dictionary> loadDictionary(const QString& code, const QString& path, const QString& catalog) {
    const QString where = QStringLiteral("%1 catalog, %2 (%3)").arg(catalog, code, path);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        fail(QStringLiteral("%1: cannot read the file: %2").arg(where, file.errorString()));
        return std::nullopt;
    }
    const QByteArray bytes = file.readAll();
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        fail(QStringLiteral("%1: the file is not valid UTF-8").arg(where));
        return std::nullopt;
    }
    if (text.startsWith(QChar(0xFEFF))) text.remove(0, 1);
    auto entries = FlatObjectReader(text, where).read();
    if (!entries) return std::nullopt;
    return Dictionary{code, path, *entries};
}

// key -> counted placeholder name, from the --counted file.
struct CountedDeclarations {
    QString path;
    QList<Entry> entries;
};

std::optional<CountedDeclarations> loadCounted(const QString& path, const QString& catalog) {
    const QString where = QStringLiteral("%1 catalog, counted placeholders (%2)").arg(catalog, path);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        fail(QStringLiteral("%1: cannot read the file: %2").arg(where, file.errorString()));
        return std::nullopt;
    }
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(file.readAll());
    if (decoder.hasError()) {
        fail(QStringLiteral("%1: the file is not valid UTF-8").arg(where));
        return std::nullopt;
    }
    if (text.startsWith(QChar(0xFEFF))) text.remove(0, 1);
    auto entries = FlatObjectReader(text, where).read();
    if (!entries) return std::nullopt;
    return CountedDeclarations{path, *entries};
}

// Number of plural forms a plural text has in each language ("one|other", or "one|few|many|other").
std::optional<int> pluralFormsOf(const QString& code) {
    static const QMap<QString, int> forms = {{QStringLiteral("zh"), 1}, {QStringLiteral("ja"), 1},
                                             {QStringLiteral("en"), 2}, {QStringLiteral("fr"), 2},
                                             {QStringLiteral("de"), 2}, {QStringLiteral("es"), 2},
                                             {QStringLiteral("ru"), 4}};
    auto it = forms.constFind(code);
    if (it == forms.constEnd()) return std::nullopt;
    return *it;
}

QStringList sortedNames(const QString& text, const QRegularExpression& pattern) {
    QSet<QString> names;
    auto it = pattern.globalMatch(text);
    while (it.hasNext())
        names.insert(it.next().captured(0));
    QStringList list(names.begin(), names.end());
    list.sort();
    return list;
}

const QRegularExpression& placeholderPattern() {
    static const QRegularExpression re(QStringLiteral("\\{[A-Za-z]+\\}"));
    return re;
}

const QRegularExpression& buildValuePattern() {
    static const QRegularExpression re(QStringLiteral("@[A-Z][A-Z_]*@"));
    return re;
}

// Placeholders and build values must match the reference text form by form.
void checkMarkers(const QString& where, const QString& key, const QStringList& forms,
                  const QString& reference, const QRegularExpression& pattern, const QString& what) {
    const QStringList expected = sortedNames(reference, pattern);
    for (int i = 0; i < forms.size(); ++i) {
        const QStringList got = sortedNames(forms.at(i), pattern);
        const QString formNote =
            forms.size() > 1 ? QStringLiteral(" (plural form %1)").arg(i + 1) : QString();
        for (const QString& name : expected)
            if (!got.contains(name))
                fail(QStringLiteral("%1: key \"%2\"%3: %4 %5 of the Chinese text is missing")
                         .arg(where, key, formNote, what, name));
        for (const QString& name : got)
            if (!expected.contains(name))
                fail(QStringLiteral("%1: key \"%2\"%3: %4 %5 is not in the Chinese text")
                         .arg(where, key, formNote, what, name));
    }
}

// The name of the value whose number chooses the form of each plural key: "count" without a counted
// file; with one, {count} when the Chinese text has it, else the declared placeholder. Declared keys
// become plural keys. Every fault is reported.
QMap<QString, QString> countedPlaceholders(const QString& catalog,
                                           const QMap<QString, QString>& referenceText,
                                           QSet<QString>& pluralKeys, bool plurals,
                                           const std::optional<CountedDeclarations>& counted) {
    static const QString count = QStringLiteral("count");
    QMap<QString, QString> declared;
    if (counted) {
        const QString where =
            QStringLiteral("%1 catalog, counted placeholders (%2)").arg(catalog, counted->path);
        for (const Entry& e : counted->entries) {
            if (declared.contains(e.key)) {
                fail(QStringLiteral("%1:%2: key \"%3\" appears twice").arg(where).arg(e.line).arg(e.key));
                continue;
            }
            declared.insert(e.key, e.text);
            if (!plurals) {
                fail(QStringLiteral("%1:%2: key \"%3\": this catalog has no plural forms")
                         .arg(where)
                         .arg(e.line)
                         .arg(e.key));
                continue;
            }
            if (!referenceText.contains(e.key)) {
                fail(QStringLiteral("%1:%2: key \"%3\" is not in the Chinese dictionary")
                         .arg(where)
                         .arg(e.line)
                         .arg(e.key));
                continue;
            }
            const QStringList names = sortedNames(referenceText.value(e.key), placeholderPattern());
            if (names.contains(QStringLiteral("{count}"))) {
                fail(QStringLiteral("%1:%2: key \"%3\": the text has {count}, which chooses the form; "
                                    "remove this entry")
                         .arg(where)
                         .arg(e.line)
                         .arg(e.key));
                continue;
            }
            if (!names.contains(u'{' + e.text + u'}')) {
                fail(QStringLiteral("%1:%2: key \"%3\": {%4} is not a placeholder of the Chinese text")
                         .arg(where)
                         .arg(e.line)
                         .arg(e.key, e.text));
                continue;
            }
            pluralKeys.insert(e.key);
        }
    }

    QMap<QString, QString> countedOf;
    for (const QString& key : pluralKeys) {
        const QString& text = referenceText.value(key);
        // Without a counted file, callers pass the number as "count" beside the text's own placeholders.
        if (!counted || text.contains(QStringLiteral("{count}"))) {
            countedOf.insert(key, count);
        } else if (declared.contains(key)) {
            countedOf.insert(key, declared.value(key));
        } else {
            fail(
                QStringLiteral("%1 catalog: key \"%2\" has plural forms but no {count}: name the placeholder "
                               "whose number chooses the form in the counted placeholders file")
                    .arg(catalog, key));
        }
    }
    return countedOf;
}

// Returns the counted placeholder of every plural key (empty when the catalog has no plural forms).
QMap<QString, QString> checkCatalog(const QString& catalog, const QList<Dictionary>& dictionaries,
                                    bool plurals, const std::optional<CountedDeclarations>& counted) {
    const Dictionary& reference = dictionaries.first();
    QMap<QString, QString> referenceText;
    QStringList referenceKeys;
    for (const Entry& e : reference.entries) {
        referenceKeys << e.key;
        referenceText.insert(e.key, e.text);
    }

    // Which keys are plural texts: those that any language with several forms writes with a "|", and
    // those whose counted placeholder is declared.
    QSet<QString> pluralKeys;
    if (plurals) {
        for (const Dictionary& d : dictionaries) {
            if (pluralFormsOf(d.code).value_or(1) < 2) continue;
            for (const Entry& e : d.entries)
                if (e.text.contains(u'|')) pluralKeys.insert(e.key);
        }
    }
    const QMap<QString, QString> countedOf =
        countedPlaceholders(catalog, referenceText, pluralKeys, plurals, counted);

    for (const Dictionary& d : dictionaries) {
        const QString where = QStringLiteral("%1 catalog, %2.json").arg(catalog, d.code);
        const auto languageForms = pluralFormsOf(d.code);
        if (!languageForms) {
            fail(QStringLiteral("%1: unknown language code \"%2\"").arg(where, d.code));
            continue;
        }

        QSet<QString> seen;
        QStringList orderedCommon;
        for (const Entry& e : d.entries) {
            if (seen.contains(e.key)) {
                fail(QStringLiteral("%1:%2: key \"%3\" appears twice").arg(where).arg(e.line).arg(e.key));
                continue;
            }
            seen.insert(e.key);
            if (!referenceText.contains(e.key)) {
                fail(QStringLiteral("%1:%2: surplus key \"%3\" (not in the Chinese dictionary)")
                         .arg(where)
                         .arg(e.line)
                         .arg(e.key));
                continue;
            }
            orderedCommon << e.key;

            if (e.text.trimmed().isEmpty())
                fail(QStringLiteral("%1: key \"%2\": empty text").arg(where, e.key));
            if (e.text == e.key)
                fail(QStringLiteral("%1: key \"%2\": the text is the key itself").arg(where, e.key));

            const QStringList forms = e.text.split(u'|');
            const int expectedForms = pluralKeys.contains(e.key) ? *languageForms : 1;
            if (forms.size() != expectedForms) {
                if (!plurals)
                    fail(QStringLiteral("%1: key \"%2\": this catalog has no plural forms, remove the \"|\"")
                             .arg(where, e.key));
                else
                    fail(QStringLiteral("%1: key \"%2\": %3 plural form(s), %4 expected for \"%5\"")
                             .arg(where, e.key)
                             .arg(forms.size())
                             .arg(expectedForms)
                             .arg(d.code));
            }
            for (int i = 0; i < forms.size(); ++i)
                if (forms.size() > 1 && forms.at(i).trimmed().isEmpty())
                    fail(QStringLiteral("%1: key \"%2\": plural form %3 is empty")
                             .arg(where, e.key)
                             .arg(i + 1));

            const QString& ref = referenceText.value(e.key);
            checkMarkers(where, e.key, forms, ref, placeholderPattern(), QStringLiteral("placeholder"));
            checkMarkers(where, e.key, forms, ref, buildValuePattern(), QStringLiteral("build value"));
        }
        for (const QString& key : referenceKeys)
            if (!seen.contains(key)) fail(QStringLiteral("%1: missing key \"%2\"").arg(where, key));

        // Order: the shared keys must come in the reference order. Report the first place it breaks.
        QStringList expectedOrder;
        for (const QString& key : referenceKeys)
            if (seen.contains(key)) expectedOrder << key;
        for (int i = 0; i < orderedCommon.size(); ++i) {
            if (orderedCommon.at(i) != expectedOrder.at(i)) {
                fail(QStringLiteral("%1: key \"%2\" is out of order: \"%3\" belongs at this place "
                                    "(keep the order of the Chinese dictionary)")
                         .arg(where, orderedCommon.at(i), expectedOrder.at(i)));
                break;
            }
        }
    }
    return countedOf;
}

QString substituteBuildValues(QString text, const QMap<QString, QString>& defines, const QString& where) {
    auto it = buildValuePattern().globalMatch(text);
    QSet<QString> names;
    while (it.hasNext())
        names.insert(it.next().captured(0));
    for (const QString& token : names) {
        const QString name = token.mid(1, token.size() - 2);
        if (!defines.contains(name)) {
            fail(QStringLiteral("%1: build value %2 is not defined (pass --define %3=...)")
                     .arg(where, token, name));
            continue;
        }
        text.replace(token, defines.value(name));
    }
    return text;
}

// A u"" literal; the source file is UTF-8, so everything outside ASCII is written as it stands.
QByteArray literal(const QString& text) {
    QByteArray out = "u\"";
    for (const char c : text.toUtf8()) {
        const auto b = static_cast<unsigned char>(c);
        if (b == '"' || b == '\\') {
            out += '\\';
            out += char(b);
        } else if (b == '\n') {
            out += "\\n";
        } else if (b < 0x20 || b == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", unsigned(b));
            out += buf;
        } else {
            out += char(b);
        }
    }
    out += '"';
    return out;
}

// Written even when unchanged, so that the build sees the outputs as newer than the dictionaries.
bool writeFile(const QString& path, const QByteArray& content) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size()) {
        fail(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
        return false;
    }
    return true;
}

void generate(const QString& catalog, const QList<Dictionary>& dictionaries,
              const QMap<QString, QString>& counted, const QMap<QString, QString>& defines, const QString& ns,
              const QString& headerPath, const QString& sourcePath) {
    const Dictionary& reference = dictionaries.first();
    const int keyCount = int(reference.entries.size());
    const int languageCount = int(dictionaries.size());
    const QByteArray nsBytes = ns.toUtf8();

    QByteArray h;
    h += "#pragma once\n";
    h += "// Generated by norv_catalog_tool from the " + catalog.toUtf8() + " dictionaries. Do not edit.\n";
    h += "namespace " + nsBytes + " {\n\n";
    h += "inline constexpr int kLanguageCount = " + QByteArray::number(languageCount) + ";\n";
    h += "inline constexpr int kKeyCount = " + QByteArray::number(keyCount) + ";\n";
    h += "// Language codes, the reference (Chinese) first.\n";
    h += "extern const char16_t* const kLanguages[kLanguageCount];\n";
    h += "// Keys in the order of the reference dictionary.\n";
    h += "extern const char16_t* const kKeys[kKeyCount];\n";
    h += "// kTexts[language][key], build values already filled in.\n";
    h += "extern const char16_t* const kTexts[kLanguageCount][kKeyCount];\n";
    h += "// The placeholder whose number chooses the plural form of each key; nullptr for one-form texts.\n";
    h += "extern const char16_t* const kCounted[kKeyCount];\n\n";
    h += "} // namespace " + nsBytes + "\n";

    QByteArray s;
    s += "// Generated by norv_catalog_tool from the " + catalog.toUtf8() + " dictionaries. Do not edit.\n";
    s += "#include \"" + QFileInfo(headerPath).fileName().toUtf8() + "\"\n\n";
    s += "namespace " + nsBytes + " {\n\n";
    s += "const char16_t* const kLanguages[kLanguageCount] = {\n";
    for (const Dictionary& d : dictionaries)
        s += "    " + literal(d.code) + ",\n";
    s += "};\n\n";
    s += "const char16_t* const kKeys[kKeyCount] = {\n";
    for (const Entry& e : reference.entries)
        s += "    " + literal(e.key) + ",\n";
    s += "};\n\n";
    s += "const char16_t* const kTexts[kLanguageCount][kKeyCount] = {\n";
    for (const Dictionary& d : dictionaries) {
        QMap<QString, QString> byKey;
        for (const Entry& e : d.entries)
            byKey.insert(e.key, e.text);
        s += "    { // " + d.code.toUtf8() + "\n";
        for (const Entry& e : reference.entries) {
            const QString where =
                QStringLiteral("%1 catalog, %2.json: key \"%3\"").arg(catalog, d.code, e.key);
            s += "        " + literal(substituteBuildValues(byKey.value(e.key), defines, where)) + ",\n";
        }
        s += "    },\n";
    }
    s += "};\n\n";
    s += "const char16_t* const kCounted[kKeyCount] = {\n";
    for (const Entry& e : reference.entries)
        s += "    " + (counted.contains(e.key) ? literal(counted.value(e.key)) : QByteArray("nullptr")) +
             ",\n";
    s += "};\n\n";
    s += "} // namespace " + nsBytes + "\n";

    if (!g_errors.isEmpty()) return;
    writeFile(headerPath, h);
    writeFile(sourcePath, s);
}

int usage() {
    std::fputs("usage: norv_catalog_tool --name <catalog> [--no-plurals] [--counted <file.json>]\n"
               "         [--define NAME=VALUE]...\n"
               "         [--namespace <ns> --header <out.h> --source <out.cpp>] <code>=<file.json>...\n",
               stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    QString catalog = QStringLiteral("translation");
    QString ns, header, source, countedPath;
    bool plurals = true;
    QMap<QString, QString> defines;
    QList<QPair<QString, QString>> inputs;

    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        auto next = [&]() -> std::optional<QString> {
            if (i + 1 >= argc) return std::nullopt;
            return QString::fromLocal8Bit(argv[++i]);
        };
        std::optional<QString> value;
        if (arg == QLatin1String("--name")) {
            if (!(value = next())) return usage();
            catalog = *value;
        } else if (arg == QLatin1String("--namespace")) {
            if (!(value = next())) return usage();
            ns = *value;
        } else if (arg == QLatin1String("--header")) {
            if (!(value = next())) return usage();
            header = *value;
        } else if (arg == QLatin1String("--source")) {
            if (!(value = next())) return usage();
            source = *value;
        } else if (arg == QLatin1String("--counted")) {
            if (!(value = next())) return usage();
            countedPath = *value;
        } else if (arg == QLatin1String("--no-plurals")) {
            plurals = false;
        } else if (arg == QLatin1String("--define")) {
            if (!(value = next())) return usage();
            const qsizetype eq = value->indexOf(u'=');
            if (eq <= 0) return usage();
            defines.insert(value->left(eq), value->mid(eq + 1));
        } else if (!arg.startsWith(QLatin1String("--")) && arg.indexOf(u'=') > 0) {
            const qsizetype eq = arg.indexOf(u'=');
            inputs.append({arg.left(eq), arg.mid(eq + 1)});
        } else {
            return usage();
        }
    }
    if (inputs.isEmpty() || (header.isEmpty() != source.isEmpty()) || (!header.isEmpty() && ns.isEmpty()))
        return usage();

    QList<Dictionary> dictionaries;
    for (const auto& [code, path] : inputs)
        if (auto d = loadDictionary(code, path, catalog)) dictionaries.append(*d);

    std::optional<CountedDeclarations> counted;
    if (!countedPath.isEmpty()) counted = loadCounted(countedPath, catalog);

    QMap<QString, QString> countedOf;
    if (g_errors.isEmpty()) {
        if (dictionaries.first().code != QLatin1String("zh"))
            fail(QStringLiteral("%1 catalog: the Chinese dictionary (zh=...) must come first").arg(catalog));
        else
            countedOf = checkCatalog(catalog, dictionaries, plurals, counted);
    }
    if (g_errors.isEmpty() && !header.isEmpty())
        generate(catalog, dictionaries, countedOf, defines, ns, header, source);

    if (!g_errors.isEmpty()) {
        for (const QString& e : g_errors)
            std::fprintf(stderr, "error: %s\n", e.toUtf8().constData());
        std::fprintf(stderr, "%s catalog: %lld fault(s) in the dictionaries\n", catalog.toUtf8().constData(),
                     static_cast<long long>(g_errors.size()));
        return 1;
    }
    return 0;
}
