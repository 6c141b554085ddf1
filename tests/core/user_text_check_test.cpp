// No text meant for a user is written into the code of the core, the host, the management consoles, the
// CLI or the window's pages: their words come from the catalogs. The easy part to catch mechanically is
// Chinese or Japanese in a string literal; the few literals with such characters that no user sees are
// named below, each with the reason.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QStringDecoder>
#include <gtest/gtest.h>

#include <optional>

namespace {

struct Literal {
    int line = 0;
    QString text; // as written between the quotes, escapes untouched
};

// The string and character literals of C++ source text. Comments are skipped; raw strings
// (R"delim(...)delim", with or without an encoding prefix) are read to their end.
QList<Literal> literalsOf(const QString& source) {
    QList<Literal> found;
    int line = 1;
    qsizetype i = 0;
    const qsizetype n = source.size();
    const auto at = [&](qsizetype k) { return k < n ? source.at(k) : QChar(); };
    while (i < n) {
        const QChar c = source.at(i);
        if (c == u'\n') {
            ++line;
            ++i;
        } else if (c == u'/' && at(i + 1) == u'/') {
            while (i < n && source.at(i) != u'\n')
                ++i;
        } else if (c == u'/' && at(i + 1) == u'*') {
            i += 2;
            while (i < n && !(source.at(i) == u'*' && at(i + 1) == u'/')) {
                if (source.at(i) == u'\n') ++line;
                ++i;
            }
            i += 2;
        } else if (c == u'R' && at(i + 1) == u'"' &&
                   (i == 0 || !(source.at(i - 1).isLetterOrNumber() || source.at(i - 1) == u'_') ||
                    QStringView(u"u8uUL").contains(source.at(i - 1)))) {
            const qsizetype open = source.indexOf(u'(', i + 2);
            if (open < 0) break;
            const QString closing = u')' + source.mid(i + 2, open - i - 2) + u'"';
            const qsizetype close = source.indexOf(closing, open + 1);
            if (close < 0) break;
            const QString text = source.mid(open + 1, close - open - 1);
            found.append({line, text});
            line += int(text.count(u'\n'));
            i = close + closing.size();
        } else if (c == u'"' || c == u'`' || (c == u'\'' && !(i > 0 && source.at(i - 1).isDigit()))) {
            // (A backquote opens a QML/JavaScript template string.)
            // A quote after a digit is a digit separator (1'000), not a character literal.
            const QChar quote = c;
            const qsizetype start = ++i;
            while (i < n && source.at(i) != quote && source.at(i) != u'\n')
                i += source.at(i) == u'\\' ? 2 : 1;
            found.append({line, source.mid(start, i - start)});
            ++i;
        } else {
            ++i;
        }
    }
    return found;
}

// Han ideographs, kana, CJK punctuation and full-width forms: the characters of a Chinese or Japanese text.
bool isCjk(char32_t c) {
    return (c >= 0x3000 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x20000 && c <= 0x3134F);
}

bool hasCjk(const QString& text) {
    for (const char32_t c : text.toUcs4())
        if (isCjk(c)) return true;
    return false;
}

// Literals with such characters that are not shown to anyone, by file (relative to the source tree) and
// text. None is needed today; an entry that no longer matches fails the check, so the list stays true.
struct Allowed {
    const char* file;
    const char* text;
    const char* why;
};
const QList<Allowed> kAllowed = {};

struct Finding {
    QString file;
    int line;
    QString text;
};

QList<Finding> findingsIn(const QString& file, const QString& source) {
    QList<Finding> out;
    for (const Literal& literal : literalsOf(source))
        if (hasCjk(literal.text)) out.append({file, literal.line, literal.text});
    return out;
}

bool allowed(const Finding& f) {
    for (const Allowed& a : kAllowed)
        if (f.file == QLatin1String(a.file) && f.text == QString::fromUtf8(a.text)) return true;
    return false;
}

TEST(UserTextCheck, FindsChineseAndJapaneseInLiteralsButNotInComments) {
    const QString source = QString::fromUtf8(R"CODE(
// 注释里的中文 is a comment
/* ブロック
   comment */ int x = 1'000;
auto a = QStringLiteral("网络请求失败");
auto b = "plain \"quoted\" 英文" ;
auto c = u'文';
auto d = R"x(raw
「text」)x";
auto e = u8R"(raw too 分享)";
auto f = QStringLiteral("— ellipsis… and ü are fine");
text: `模板 ${page.count}`
)CODE");
    const QList<Finding> found = findingsIn(QStringLiteral("x.cpp"), source);
    ASSERT_EQ(found.size(), 6);
    EXPECT_EQ(found[0].line, 5);
    EXPECT_EQ(found[0].text, QString::fromUtf8("网络请求失败"));
    EXPECT_EQ(found[1].text, QString::fromUtf8("plain \\\"quoted\\\" 英文"));
    EXPECT_EQ(found[2].text, QString::fromUtf8("文"));
    EXPECT_EQ(found[3].line, 8);
    EXPECT_EQ(found[3].text, QString::fromUtf8("raw\n「text」"));
    EXPECT_EQ(found[4].line, 10);
    EXPECT_EQ(found[5].line, 12);
    EXPECT_EQ(found[5].text, QString::fromUtf8("模板 ${page.count}"));
}

TEST(UserTextCheck, CoreHostManageCliAndThePagesHoldNoChineseOrJapaneseText) {
    const QDir root(QStringLiteral(NORV_SOURCE_DIR));
    QList<Finding> findings;
    int files = 0;
    // The C++ of these libraries, and every page of the window (QML), whose words come from the catalogs
    // through tr() as well.
    const QList<std::pair<const char*, QStringList>> scanned = {
        {"core", {QStringLiteral("*.cpp"), QStringLiteral("*.h")}},
        {"host", {QStringLiteral("*.cpp"), QStringLiteral("*.h"), QStringLiteral("*.qml")}},
        {"manage", {QStringLiteral("*.cpp"), QStringLiteral("*.h"), QStringLiteral("*.qml")}},
        {"cli", {QStringLiteral("*.cpp"), QStringLiteral("*.h")}},
        {"app/qml", {QStringLiteral("*.qml"), QStringLiteral("*.js")}},
    };
    int qmlFiles = 0;
    for (const auto& [folder, patterns] : scanned) {
        QDirIterator it(root.filePath(QLatin1String(folder)), patterns, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
            QStringDecoder utf8(QStringDecoder::Utf8);
            const QString source = utf8.decode(file.readAll());
            ASSERT_FALSE(utf8.hasError()) << path.toStdString() << " is not UTF-8";
            findings += findingsIn(root.relativeFilePath(path), source);
            ++files;
            if (path.endsWith(QLatin1String(".qml"))) ++qmlFiles;
        }
    }
    EXPECT_GT(files, 100) << "the source tree was not found at " << NORV_SOURCE_DIR;
    EXPECT_GT(qmlFiles, 30) << "the pages were not read";
    for (const Finding& f : findings)
        EXPECT_TRUE(allowed(f)) << f.file.toStdString() << ":" << f.line << ": \"" << f.text.toStdString()
                                << "\" is a text for users: put it into the catalog";
    for (const Allowed& a : kAllowed) {
        bool used = false;
        for (const Finding& f : findings)
            used = used || (f.file == QLatin1String(a.file) && f.text == QString::fromUtf8(a.text));
        EXPECT_TRUE(used) << a.file << ": the allowed literal \"" << a.text
                          << "\" is gone; drop it from the list";
    }
}

} // namespace
