// Conformance of core/url with the web-platform-tests data (urltestdata.json, IdnaTestV2.json),
// read at run time from tests/data/url of the repository, plus a few focused unit tests.
#include "core/url/url.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QSet>
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

using namespace norv::core::url;

namespace {

QString dataDir() { return QStringLiteral(NORV_TEST_DATA_DIR); }

// Reads a JSON array. Qt's parser keeps escaped lone surrogates ("\uD800") as single UTF-16 code
// units; the test JsonKeepsLoneSurrogates below guards that.
QJsonArray loadArray(const QString& name) {
    const QString path = dataDir() + QStringLiteral("/url/") + name;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "cannot read " << path.toStdString();
        return {};
    }
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray()) {
        ADD_FAILURE() << "cannot parse " << path.toStdString() << ": " << error.errorString().toStdString();
        return {};
    }
    return doc.array();
}

// A readable, ASCII-only rendering of a test string: non-printable and non-ASCII code units are
// written as \uXXXX, so lone surrogates and controls are visible in failure messages.
std::string show(const QString& s) {
    std::string out = "<";
    for (QChar ch : s) {
        const char16_t u = ch.unicode();
        if (u >= 0x20 && u < 0x7F && u != u'\\') {
            out.push_back(char(u));
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04X", unsigned(u));
            out += buf;
        }
    }
    out += ">";
    return out;
}

std::string caseName(const QString& input, const QJsonValue& base) {
    std::string name = "input " + show(input);
    name += base.isString() ? " against base " + show(base.toString()) : std::string(" without base");
    return name;
}

// ---- IdnaTestV2 ----

// The wpt harness (url/IdnaTestV2.window.js) percent-encodes the code points that would end the
// host, so that they reach the host parser.
QString encodeHostEndingCodePoints(const QString& input) {
    QString out;
    for (QChar ch : input) {
        switch (ch.unicode()) {
        case u':':
            out += QStringLiteral("%3A");
            break;
        case u'/':
            out += QStringLiteral("%2F");
            break;
        case u'?':
            out += QStringLiteral("%3F");
            break;
        case u'#':
            out += QStringLiteral("%23");
            break;
        case u'\\':
            out += QStringLiteral("%5C");
            break;
        default:
            out += ch;
        }
    }
    return out;
}

// ---- Known Unicode-version differences ----
//
// IdnaTestV2.json is generated from newer Unicode data (its CJK Extension J characters, new in
// Unicode 17, date it) than ICU 72 implements (Unicode 15.0). The UTS #46 mapping data changed in
// between for the code points named below; the entries that follow are the exact inputs of the data
// that fail with ICU 72 for that reason alone. They are not simply skipped: each one is parsed again
// with the changed code points replaced by their newer mapping (or dropped where they became
// ignored), and that must give the expected output, so that an entry cannot hide a parser fault.
// Only the CJK Extension J inputs cannot be checked that way.
const char* const kGeorgianCapital =
    "Georgian capitals U+10A0..U+10C5, U+10C7, U+10CD: disallowed in Unicode 15.0, "
    "mapped to the small letters U+2D00.. in the newer data";
const char* const kCapitalSharpS =
    "U+1E9E: mapped to \"ss\" in Unicode 15.0, to U+00DF in the newer data (15.1 on)";
const char* const kHangulFiller =
    "Hangul fillers U+115F, U+1160, U+3164, U+FFA0: disallowed in Unicode 15.0, "
    "ignored in the newer data";
const char* const kKhmerInherentVowel =
    "U+17B4, U+17B5: disallowed in Unicode 15.0, ignored in the newer data";
const char* const kMusicalFormat = "U+1D173..U+1D17A: disallowed in Unicode 15.0, ignored in the newer data";
const char* const kNewlyMappedLetter =
    "U+04C0, U+2132, U+2183: disallowed in Unicode 15.0, mapped to the small "
    "letters U+04CF, U+214E, U+2184 in the newer data";
const char* const kCjkCompatibility =
    "U+2F868, U+2F874, U+2F91F, U+2F95F, U+2F9BF: disallowed in Unicode 15.0, "
    "mapped to U+36FC, U+5F53, U+243AB, U+7AEE, U+45D7 in the newer data";
const char* const kCjkExtensionJ =
    "U+323B0..U+3347F (CJK Extension J): unassigned in Unicode 15.0, new in Unicode 17";

struct KnownUnicodeDifference {
    const char16_t* input;
    const char* reason;
};

const KnownUnicodeDifference kKnownUnicodeDifferences[] = {
    {u"FA\u1E9E.de", kCapitalSharpS}, // U+1E9E
    {u"FA\u1E9E.DE", kCapitalSharpS}, // U+1E9E
    {u"\uF951\U0002F868\U0002F874\U0002F91F\U0002F95F\U0002F9BF",
     kCjkCompatibility}, // U+2F868 U+2F874 U+2F91F U+2F95F U+2F9BF
    {u"=\u0338\u1899>\u0338.\u1109\u1169\u11BE-\u1874\u10A0", kGeorgianCapital},   // U+10A0
    {u"\u2260\u1899\u226F.\uC1A3-\u1874\u10A0", kGeorgianCapital},                 // U+10A0
    {u"\U0001E925\U000E016E\uFF0E\u1844\u10AE", kGeorgianCapital},                 // U+10AE
    {u"\U0001E925\U000E016E.\u1844\u10AE", kGeorgianCapital},                      // U+10AE
    {u"\U0001E903\U000E016E.\u1844\u10AE", kGeorgianCapital},                      // U+10AE
    {u"\U0001E903.\u1844\u10AE", kGeorgianCapital},                                // U+10AE
    {u"\U0001E903\U000E016E\uFF0E\u1844\u10AE", kGeorgianCapital},                 // U+10AE
    {u"\U0001E925.\u1844\u10AE", kGeorgianCapital},                                // U+10AE
    {u"\u00DF\uFF61\U000102F3\u10AC\u0FB8", kGeorgianCapital},                     // U+10AC
    {u"\u00DF\u3002\U000102F3\u10AC\u0FB8", kGeorgianCapital},                     // U+10AC
    {u"SS\u3002\U000102F3\u10AC\u0FB8", kGeorgianCapital},                         // U+10AC
    {u"Ss\u3002\U000102F3\u10AC\u0FB8", kGeorgianCapital},                         // U+10AC
    {u"SS.\U000102F3\u10AC\u0FB8", kGeorgianCapital},                              // U+10AC
    {u"Ss.\U000102F3\u10AC\u0FB8", kGeorgianCapital},                              // U+10AC
    {u"SS\uFF61\U000102F3\u10AC\u0FB8", kGeorgianCapital},                         // U+10AC
    {u"Ss\uFF61\U000102F3\u10AC\u0FB8", kGeorgianCapital},                         // U+10AC
    {u"\u10BA\U000102F8\U000E0104\u3002\U0001D7DD\uD7F6\u103A", kGeorgianCapital}, // U+10BA
    {u"\u10BA\U000102F8\U000E0104\u30025\uD7F6\u103A", kGeorgianCapital},          // U+10BA
    {u"\u10BA\U000102F8.5\uD7F6\u103A", kGeorgianCapital},                         // U+10BA
    {u"\uA846\u3002\u2183\u0FB5\uB1AE-", kNewlyMappedLetter},                      // U+2183
    {u"\uA846\u3002\u2183\u0FB5\u1102\u116A\u11C1-", kNewlyMappedLetter},          // U+2183
    {u"\u2132\u17D2.=\u0338", kNewlyMappedLetter},                                 // U+2132
    {u"\u2132\u17D2.\u2260", kNewlyMappedLetter},                                  // U+2132
    {u"\uA9D0\u04C0\u1BAA\u08F6\uFF0E\uB235", kNewlyMappedLetter},                 // U+04C0
    {u"\uA9D0\u04C0\u1BAA\u08F6\uFF0E\u1102\u116F\u11BC", kNewlyMappedLetter},     // U+04C0
    {u"\uA9D0\u04C0\u1BAA\u08F6.\uB235", kNewlyMappedLetter},                      // U+04C0
    {u"\uA9D0\u04C0\u1BAA\u08F6.\u1102\u116F\u11BC", kNewlyMappedLetter},          // U+04C0
    {u"\u3002\u3002\u10A3\u226F", kGeorgianCapital},                               // U+10A3
    {u"\u3002\u3002\u10A3>\u0338", kGeorgianCapital},                              // U+10A3
    {u"\u06B9\uFF0E\u1873\u115F", kHangulFiller},                                  // U+115F
    {u"\u06B9.\u1873\u115F", kHangulFiller},                                       // U+115F
    {u"SS\uAAF6\u18A5.\u22B6\u10C1\u10B6", kGeorgianCapital},                      // U+10C1 U+10B6
    {u"Ss\uAAF6\u18A5.\u22B6\u10C1\u2D16", kGeorgianCapital},                      // U+10C1
    {u"\u10BA.\u03A3", kGeorgianCapital},                                          // U+10BA
    {u"\u10BA.\u03C2", kGeorgianCapital},                                          // U+10BA
    {u"\u10BA.\u03C3", kGeorgianCapital},                                          // U+10BA
    {u"\u10A1\u755D.<\u0338", kGeorgianCapital},                                   // U+10A1
    {u"\u10A1\u755D.\u226E", kGeorgianCapital},                                    // U+10A1
    {u"\U0001F57C\uFF0E\uFFA0", kHangulFiller},                                    // U+FFA0
    {u"\U0001F57C.\u1160", kHangulFiller},                                         // U+1160
    {u"\u03C2\u10C5\u3002\u075A", kGeorgianCapital},                               // U+10C5
    {u"\u03A3\u10C5\u3002\u075A", kGeorgianCapital},                               // U+10C5
    {u"\u03A3\u10C5.\u075A", kGeorgianCapital},                                    // U+10C5
    {u"\U00010A57.\u10A9\u10B5", kGeorgianCapital},                                // U+10A9 U+10B5
    {u"\U00010A57.\u10A9\u2D15", kGeorgianCapital},                                // U+10A9
    {u"\U0003293120.\u97F3.\uA8661.", kCjkExtensionJ},                             // U+32931
    {u"\u10B5\u3002\u06F0\u226E\u00DF\u0745", kGeorgianCapital},                   // U+10B5
    {u"\u10B5\u3002\u06F0<\u0338\u00DF\u0745", kGeorgianCapital},                  // U+10B5
    {u"\u10B5\u3002\u06F0\u226ESS\u0745", kGeorgianCapital},                       // U+10B5
    {u"\u10B5\u3002\u06F0<\u0338SS\u0745", kGeorgianCapital},                      // U+10B5
    {u"\u10B5\u3002\u06F0\u226ESs\u0745", kGeorgianCapital},                       // U+10B5
    {u"\u10B5\u3002\u06F0<\u0338Ss\u0745", kGeorgianCapital},                      // U+10B5
    {u"\u10B5.\u06F0<\u0338SS\u0745", kGeorgianCapital},                           // U+10B5
    {u"\u10B5.\u06F0\u226ESS\u0745", kGeorgianCapital},                            // U+10B5
    {u"\u10B5.\u06F0\u226ESs\u0745", kGeorgianCapital},                            // U+10B5
    {u"\u10B5.\u06F0<\u0338Ss\u0745", kGeorgianCapital},                           // U+10B5
    {u"\U00032B9A9\uA369\u17D3.ss", kCjkExtensionJ},                               // U+32B9A
    {u"\U00032B9A9\uA369\u17D3.SS", kCjkExtensionJ},                               // U+32B9A
    {u"\u10B6\u0366.", kGeorgianCapital},                                          // U+10B6
    {u"\u08BB.\u10A3\U0001E012", kGeorgianCapital},                                // U+10A3
    {u"\u650C\uABED.\u1896-\u10B8", kGeorgianCapital},                             // U+10B8
    {u"\U0001F0B4\u10AB.\u226E", kGeorgianCapital},                                // U+10AB
    {u"\U0001F0B4\u10AB.<\u0338", kGeorgianCapital},                               // U+10AB
    {u"\U0001D175\u30029\U0001E008\u4B3A1.", kMusicalFormat},                      // U+1D175
    {u"\u17B4.\uCB87-", kKhmerInherentVowel},                                      // U+17B4
    {u"\u17B4.\u110D\u1170\u11AE-", kKhmerInherentVowel},                          // U+17B4
    {u"\u10C1\u10B16\u0318\u3002\u00DF\u1B03", kGeorgianCapital},                  // U+10C1 U+10B1
    {u"\u10C1\u10B16\u0318\u3002SS\u1B03", kGeorgianCapital},                      // U+10C1 U+10B1
    {u"\u10C1\u2D116\u0318\u3002Ss\u1B03", kGeorgianCapital},                      // U+10C1
    {u"\u10C1\u10B16\u0318.SS\u1B03", kGeorgianCapital},                           // U+10C1 U+10B1
    {u"\u10C1\u2D116\u0318.Ss\u1B03", kGeorgianCapital},                           // U+10C1
};

const KnownUnicodeDifference* knownUnicodeDifference(const QString& input) {
    for (const auto& known : kKnownUnicodeDifferences)
        if (input == QString::fromUtf16(known.input)) return &known;
    return nullptr;
}

// The input with the code points listed above mapped as the newer UTS #46 data maps them; nothing
// when it holds a code point that ICU 72 does not know at all.
std::optional<QString> withNewerMappings(const QString& input) {
    QString out;
    for (char32_t c : input.toUcs4()) {
        if ((c >= 0x10A0 && c <= 0x10C5) || c == 0x10C7 || c == 0x10CD) {
            c += 0x2D00 - 0x10A0;
        } else if (c == 0x1E9E) {
            c = 0x00DF;
        } else if (c == 0x04C0) {
            c = 0x04CF;
        } else if (c == 0x2132) {
            c = 0x214E;
        } else if (c == 0x2183) {
            c = 0x2184;
        } else if (c == 0x2F868) {
            c = 0x36FC;
        } else if (c == 0x2F874) {
            c = 0x5F53;
        } else if (c == 0x2F91F) {
            c = 0x243AB;
        } else if (c == 0x2F95F) {
            c = 0x7AEE;
        } else if (c == 0x2F9BF) {
            c = 0x45D7;
        } else if (c == 0x115F || c == 0x1160 || c == 0x3164 || c == 0xFFA0 || c == 0x17B4 || c == 0x17B5 ||
                   (c >= 0x1D173 && c <= 0x1D17A)) {
            continue; // ignored
        } else if (c >= 0x323B0 && c <= 0x3347F) {
            return std::nullopt;
        }
        out += QString::fromUcs4(&c, 1);
    }
    return out;
}

// Runs one IdnaTestV2 case as the wpt harness does; an error message, or nothing when it passes.
std::optional<std::string> checkIdna(const QString& input, const QJsonValue& output) {
    const auto url =
        parse(QStringLiteral("https://") + encodeHostEndingCodePoints(input) + QStringLiteral("/x"));
    if (output.isNull()) {
        if (url) return "should fail, got host " + show(url->hostPort());
        return std::nullopt;
    }
    const QString expected = output.toString();
    if (!url) return "failed, expected " + show(expected);
    if (url->hostPort() != expected || url->hostname() != expected ||
        url->pathname() != QStringLiteral("/x") ||
        url->href() != QStringLiteral("https://") + expected + QStringLiteral("/x"))
        return "host " + show(url->hostPort()) + ", expected " + show(expected) + " (href " +
               show(url->href()) + ")";
    return std::nullopt;
}

} // namespace

TEST(UrlData, JsonKeepsLoneSurrogates) {
    const QJsonDocument doc = QJsonDocument::fromJson(R"(["a\uD800b","\uDFFF","\uD83D\uDE00"])");
    ASSERT_TRUE(doc.isArray());
    const QJsonArray a = doc.array();
    EXPECT_EQ(a[0].toString(), QString::fromUtf16(u"a\xD800\x0062"));
    EXPECT_EQ(a[1].toString(), QString::fromUtf16(u"\xDFFF"));
    EXPECT_EQ(a[2].toString(), QString::fromUtf16(u"\xD83D\xDE00"));
}

TEST(UrlConformance, UrlTestData) {
    const QJsonArray cases = loadArray(QStringLiteral("urltestdata.json"));
    int run = 0, failed = 0;
    for (const QJsonValue& value : cases) {
        if (!value.isObject()) continue; // comments
        const QJsonObject t = value.toObject();
        const QString input = t.value(QStringLiteral("input")).toString();
        const QJsonValue baseValue = t.value(QStringLiteral("base"));
        const std::string name = caseName(input, baseValue);
        ++run;
        bool ok = true;
        auto fail = [&](const std::string& what) {
            ok = false;
            ADD_FAILURE() << name << ": " << what;
        };

        // new URL(input, base): a base that fails to parse makes the whole parse fail.
        std::optional<Url> url;
        if (baseValue.isString()) {
            const auto base = parse(baseValue.toString());
            if (base) url = parse(input, &*base);
        } else {
            url = parse(input);
        }

        if (t.value(QStringLiteral("failure")).toBool()) {
            if (url) fail("should fail, got " + show(url->href()));
        } else if (!url) {
            fail("failed to parse, expected " + show(t.value(QStringLiteral("href")).toString()));
        } else {
            auto expect = [&](const char* key, const QString& actual) {
                const QString expected = t.value(QLatin1String(key)).toString();
                if (actual != expected)
                    fail(std::string(key) + " is " + show(actual) + ", expected " + show(expected));
            };
            expect("href", url->href());
            if (t.contains(QStringLiteral("origin"))) expect("origin", url->origin());
            expect("protocol", url->protocol());
            expect("username", url->username);
            expect("password", url->password);
            expect("host", url->hostPort());
            expect("hostname", url->hostname());
            expect("port", url->portText());
            expect("pathname", url->pathname());
            expect("search", url->search());
            expect("hash", url->hash());
            if (t.contains(QStringLiteral("searchParams")))
                expect("searchParams",
                       serializeFormUrlencoded(parseFormUrlencoded(url->query.value_or(QString()).toUtf8())));
            // The serialization parses again to the same URL.
            const auto again = parse(url->href());
            if (!again || again->href() != url->href()) fail("href does not parse to itself");
        }
        if (!ok) ++failed;
    }
    EXPECT_GT(run, 800) << "urltestdata.json has fewer cases than expected";
    std::printf("urltestdata.json: %d cases, %d failed\n", run, failed);
}

TEST(UrlConformance, IdnaTestV2) {
    const QJsonArray cases = loadArray(QStringLiteral("IdnaTestV2.json"));
    int run = 0, failed = 0, known = 0, knownUnchecked = 0;
    QSet<QString> seenKnown;
    for (const QJsonValue& value : cases) {
        if (!value.isObject()) continue; // comments
        const QJsonObject t = value.toObject();
        if (!t.contains(QStringLiteral("input")) || !t.contains(QStringLiteral("output"))) continue;
        const QString input = t.value(QStringLiteral("input")).toString();
        if (input.isEmpty()) continue; // the harness cannot test an empty input through new URL()
        const QJsonValue output = t.value(QStringLiteral("output"));
        const std::string name = "ToASCII(" + show(input) + ")" +
                                 (t.contains(QStringLiteral("comment"))
                                      ? " " + t.value(QStringLiteral("comment")).toString().toStdString()
                                      : std::string());
        ++run;
        if (const auto* difference = knownUnicodeDifference(input)) {
            ++known;
            seenKnown.insert(input);
            if (!checkIdna(input, output)) {
                std::printf("note: %s passes now; its known-difference entry can go\n", name.c_str());
                continue;
            }
            const auto newer = withNewerMappings(input);
            if (!newer) {
                ++knownUnchecked;
                continue;
            }
            EXPECT_NE(*newer, input) << name << ": the entry holds none of the changed code points";
            if (const auto error = checkIdna(*newer, output)) {
                ++failed;
                ADD_FAILURE() << name << " (known difference: " << difference->reason
                              << ") still fails with the newer mappings applied: " << *error;
            }
            continue;
        }
        if (const auto error = checkIdna(input, output)) {
            ++failed;
            ADD_FAILURE() << name << ": " << *error;
        }
    }
    EXPECT_GT(run, 2000) << "IdnaTestV2.json has fewer cases than expected";
    // Every entry of the list must still be in the data; a stale entry is an error.
    for (const auto& entry : kKnownUnicodeDifferences)
        EXPECT_TRUE(seenKnown.contains(QString::fromUtf16(entry.input)))
            << "known-difference entry not in the data: " << show(QString::fromUtf16(entry.input));
    std::printf("IdnaTestV2.json: %d cases, %d failed; %d known Unicode-version differences, of which %d "
                "checked with the newer mappings\n",
                run, failed, known, known - knownUnchecked);
}

// ---- Focused unit tests ----

TEST(Url, CustomSchemeWithOpaqueHostAndFragment) {
    const auto url = parse(QStringLiteral("norvshare://auth#access_token=a&state=b"));
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, QStringLiteral("norvshare"));
    EXPECT_FALSE(url->isSpecial());
    EXPECT_EQ(url->host, QStringLiteral("auth"));
    EXPECT_EQ(url->hostname(), QStringLiteral("auth"));
    EXPECT_FALSE(url->port.has_value());
    EXPECT_FALSE(url->hasOpaquePath());
    EXPECT_TRUE(url->path.isEmpty());
    EXPECT_EQ(url->pathname(), QString());
    EXPECT_FALSE(url->query.has_value());
    EXPECT_EQ(url->fragment, QStringLiteral("access_token=a&state=b"));
    EXPECT_EQ(url->hash(), QStringLiteral("#access_token=a&state=b"));
    EXPECT_EQ(url->href(), QStringLiteral("norvshare://auth#access_token=a&state=b"));
    EXPECT_EQ(url->serialize(true), QStringLiteral("norvshare://auth"));
    EXPECT_EQ(url->origin(), QStringLiteral("null"));
    const FormPairs pairs = parseFormUrlencoded(url->fragment->toUtf8());
    ASSERT_EQ(pairs.size(), 2);
    EXPECT_EQ(pairs[0], qMakePair(QStringLiteral("access_token"), QStringLiteral("a")));
    EXPECT_EQ(pairs[1], qMakePair(QStringLiteral("state"), QStringLiteral("b")));

    // The host keeps its case (opaque host); a path and query survive.
    const auto other = parse(QStringLiteral("NorvShare://Auth/cb?x=1#y"));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->href(), QStringLiteral("norvshare://Auth/cb?x=1#y"));
}

TEST(Url, Getters) {
    const auto url = parse(QStringLiteral("HTTPS://user:p%40ss@EXAMPLE.com:8443/a/./b/../c?q=1#frag"));
    ASSERT_TRUE(url);
    EXPECT_EQ(url->href(), QStringLiteral("https://user:p%40ss@example.com:8443/a/c?q=1#frag"));
    EXPECT_EQ(url->origin(), QStringLiteral("https://example.com:8443"));
    EXPECT_EQ(url->protocol(), QStringLiteral("https:"));
    EXPECT_EQ(url->hostPort(), QStringLiteral("example.com:8443"));
    EXPECT_EQ(url->hostname(), QStringLiteral("example.com"));
    EXPECT_EQ(url->portText(), QStringLiteral("8443"));
    EXPECT_EQ(url->pathname(), QStringLiteral("/a/c"));
    EXPECT_EQ(url->search(), QStringLiteral("?q=1"));
    EXPECT_EQ(url->hash(), QStringLiteral("#frag"));

    const auto defaultPortUrl = parse(QStringLiteral("https://Example.COM:443"));
    ASSERT_TRUE(defaultPortUrl);
    EXPECT_EQ(defaultPortUrl->href(), QStringLiteral("https://example.com/"));
    EXPECT_EQ(defaultPortUrl->portText(), QString());

    EXPECT_FALSE(parse(QStringLiteral("example.com")));
    const auto relative = parse(QStringLiteral("../x?y"), QStringLiteral("http://h/a/b/c"));
    ASSERT_TRUE(relative);
    EXPECT_EQ(relative->href(), QStringLiteral("http://h/a/x?y"));
    EXPECT_FALSE(parse(QStringLiteral("x"), QStringLiteral("not a url")));
    EXPECT_EQ(defaultPort(QStringLiteral("ws")), 80);
    EXPECT_FALSE(defaultPort(QStringLiteral("file")).has_value());
    EXPECT_TRUE(isSpecialScheme(QStringLiteral("file")));
    EXPECT_FALSE(isSpecialScheme(QStringLiteral("norvshare")));
}

TEST(Url, DomainToAscii) {
    EXPECT_EQ(domainToAscii(QStringLiteral("Fa\u00DF.de")), QStringLiteral("xn--fa-hia.de"));
    EXPECT_EQ(domainToAscii(QStringLiteral("EXAMPLE.com")), QStringLiteral("example.com"));
    EXPECT_FALSE(domainToAscii(QStringLiteral("a\u200Cb")));
    EXPECT_FALSE(domainToAscii(QString()));
    // CheckBidi (IdnaTestV2.json leaves the Bidi rule out): an LTR label may not hold an RTL letter,
    // an RTL label may not start with a digit.
    EXPECT_FALSE(domainToAscii(QStringLiteral("a\u05D0")));
    EXPECT_FALSE(domainToAscii(QStringLiteral("0\u05D0")));
    EXPECT_FALSE(parse(QStringLiteral("https://a\u05D0.com/")));
    EXPECT_EQ(domainToAscii(QStringLiteral("\u05D0\u05D1.com")), QStringLiteral("xn--4dbc.com"));
    // Not strict: STD3 rules and DNS lengths are not checked.
    EXPECT_EQ(domainToAscii(QStringLiteral("a_b..c")), QStringLiteral("a_b..c"));
    const QString longLabel(70, QChar(u'a'));
    EXPECT_EQ(domainToAscii(longLabel), longLabel);
    // Strict: they are.
    EXPECT_FALSE(domainToAscii(QStringLiteral("a_b.c"), true));
    EXPECT_FALSE(domainToAscii(QStringLiteral("a..c"), true));
    EXPECT_FALSE(domainToAscii(longLabel, true));
    EXPECT_EQ(domainToAscii(QStringLiteral("B\u00FCcher.example"), true),
              QStringLiteral("xn--bcher-kva.example"));
}

TEST(FormUrlencoded, Parse) {
    const FormPairs pairs = parseFormUrlencoded(QByteArray("a=b&c=d+e&&f&=g&h=1=2&%zz=%C3%A9&x%2By=%FF"));
    ASSERT_EQ(pairs.size(), 7);
    EXPECT_EQ(pairs[0], qMakePair(QStringLiteral("a"), QStringLiteral("b")));
    EXPECT_EQ(pairs[1], qMakePair(QStringLiteral("c"), QStringLiteral("d e")));
    EXPECT_EQ(pairs[2], qMakePair(QStringLiteral("f"), QString()));
    EXPECT_EQ(pairs[3], qMakePair(QString(), QStringLiteral("g")));
    EXPECT_EQ(pairs[4], qMakePair(QStringLiteral("h"), QStringLiteral("1=2")));
    EXPECT_EQ(pairs[5], qMakePair(QStringLiteral("%zz"), QStringLiteral("\u00E9")));
    EXPECT_EQ(pairs[6], qMakePair(QStringLiteral("x+y"), QStringLiteral("\uFFFD")));
    EXPECT_TRUE(parseFormUrlencoded(QByteArray()).isEmpty());
    EXPECT_TRUE(parseFormUrlencoded(QByteArray("&&")).isEmpty());
}

TEST(FormUrlencoded, Serialize) {
    FormPairs pairs;
    pairs.append({QStringLiteral("a b"), QStringLiteral("c+d&e=f")});
    pairs.append({QStringLiteral("*-._~!'()"), QStringLiteral("\u00E9\u20AC")});
    pairs.append({QString(QChar(char16_t(0xD800))), QString()});
    EXPECT_EQ(serializeFormUrlencoded(pairs),
              QStringLiteral("a+b=c%2Bd%26e%3Df&*-._%7E%21%27%28%29=%C3%A9%E2%82%AC&%EF%BF%BD="));
    EXPECT_EQ(serializeFormUrlencoded({}), QString());
    // Round trip.
    EXPECT_EQ(parseFormUrlencoded(serializeFormUrlencoded(pairs).toUtf8())[0], pairs[0]);
}
