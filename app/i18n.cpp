/*
 * Turns message keys, errors and warnings into text in one of the interface languages. t() is the
 * centre: it finds the key in the catalog, picks a plural form when there is a count, then fills
 * the placeholders; the error, warning, size and share wording functions build on it. For an
 * error, errorTextKey() first chooses the key from its reason, service code or HTTP status. Shared
 * state is the catalog, built on first use and constant afterwards, and the current language
 * behind a mutex. Changing that language also replaces the default share wording in core.
 */
#include "app/i18n.h"

#include "app_catalog_data.h"
#include "core/constants.h"
#include "core/error.h"
#include "core/model.h"
#include "core/plural.h"
#include "core/share_wording.h"
#include "core/text.h"

#include <QHash>
#include <QLocale>
#include <QMetaType>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>

#include <cmath>
#include <vector>

namespace norv::app {

namespace {

// The code identifies a language in settings and in the catalog; the tag, with its region, is what
// QLocale and the plural rules receive.
struct LocaleInfo {
    const char16_t* code;
    const char16_t* tag;
    const char16_t* nativeName;
    const char16_t* appName;
};

// In the order of UI_LOCALES; the first entry is the fallback.
constexpr LocaleInfo kLocales[] = {
    {u"en", u"en-US", u"English", u"Norv Share"}, {u"zh", u"zh-CN", u"中文", u"Norv 分享"},
    {u"ja", u"ja-JP", u"日本語", u"Norv シェア"}, {u"fr", u"fr-FR", u"Français", u"Norv Share"},
    {u"de", u"de-DE", u"Deutsch", u"Norv Share"}, {u"es", u"es-ES", u"Español", u"Norv Share"},
    {u"ru", u"ru-RU", u"Русский", u"Norv Share"},
};

// The match is exact and case-sensitive, so "EN" or "en-US" is not found; uiLocaleFromTag()
// reduces such tags first. Null means unknown, and each caller picks its own fallback.
const LocaleInfo* findLocale(const QString& code) {
    for (const LocaleInfo& info : kLocales)
        if (code == QStringView(info.code)) return &info;
    return nullptr;
}

// keys keeps the order of the catalog data, which the hashes lose.
struct Catalog {
    QStringList keys;
    QHash<QString, QHash<QString, QString>> dictionaries; // language code -> key -> text
};

// The local static is built on the first call, and C++ makes that initialization thread-safe. It
// is const from then on, so readers need no lock and references into it stay valid.
const Catalog& catalog() {
    static const Catalog instance = [] {
        Catalog c;
        c.keys.reserve(catalog_data::kKeyCount);
        for (int k = 0; k < catalog_data::kKeyCount; ++k)
            c.keys << QString::fromUtf16(catalog_data::kKeys[k]);
        // Texts are addressed by language index, then key index, so the three tables in the
        // catalog data must keep the same order.
        for (int l = 0; l < catalog_data::kLanguageCount; ++l) {
            QHash<QString, QString>& dict = c.dictionaries[QString::fromUtf16(catalog_data::kLanguages[l])];
            dict.reserve(catalog_data::kKeyCount);
            for (int k = 0; k < catalog_data::kKeyCount; ++k)
                dict.insert(c.keys.at(k), QString::fromUtf16(catalog_data::kTexts[l][k]));
        }
        return c;
    }();
    return instance;
}

// Decides by the stored type, not by whether the value could be converted: the string "3" is not a
// number here, and neither is a bool.
bool isNumber(const QVariant& value) {
    switch (value.metaType().id()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Double:
    case QMetaType::Float:
        return true;
    default:
        return false;
    }
}

// The first variable named "count" settles the answer. If it is not a finite number the result is
// empty, and t() then leaves the text without choosing a plural form.
std::optional<double> finiteCount(const TextVars& vars) {
    for (const auto& [name, value] : vars) {
        if (name != QLatin1String("count")) continue;
        if (!isNumber(value)) return std::nullopt;
        const double count = value.toDouble();
        if (!std::isfinite(count)) return std::nullopt;
        return count;
    }
    return std::nullopt;
}

} // namespace

bool isUiLocale(const QString& value) {
    return findLocale(value) != nullptr;
}

// An unknown code gets the tag of the first table entry, en-US, so number formatting and plural
// rules always have a usable locale.
QString localeTag(const QString& locale) {
    const LocaleInfo* info = findLocale(locale);
    return QString::fromUtf16((info ? info : &kLocales[0])->tag);
}

QString uiLanguageName(const QString& locale) {
    const LocaleInfo* info = findLocale(locale);
    return QString::fromUtf16((info ? info : &kLocales[0])->nativeName);
}

// Accepts both "de-AT" and "de_AT" and reduces them to "de"; "pt_BR" becomes "pt", which is not in
// the table, so the answer is empty.
std::optional<UiLocale> uiLocaleFromTag(const QString& tag) {
    QString value = tag.trimmed().toLower();
    const qsizetype underscore = value.indexOf(u'_');
    // Replacing the first underscore is enough, because only the part before the first separator
    // is looked up.
    if (underscore >= 0) value[underscore] = u'-';
    if (value.isEmpty()) return std::nullopt;
    // Every Chinese tag, Traditional included, is served by the one Chinese dictionary.
    if (value == QLatin1String("zh") || value.startsWith(QLatin1String("zh-"))) return QStringLiteral("zh");
    const QString language = value.section(u'-', 0, 0);
    if (isUiLocale(language)) return language;
    return std::nullopt;
}

// Takes the first piece that maps to a supported language. "pt-BR,fr;q=0.8,en" splits into
// "pt-BR", "fr", "q=0.8" and "en": the first has no dictionary, so the result is "fr". Weights are
// not compared; they are just pieces that match no language.
UiLocale detectUiLocale(const std::optional<QString>& language) {
    if (!language) return DEFAULT_UI_LOCALE;
    static const QRegularExpression separators(QStringLiteral("[,;]"));
    for (const QString& piece : language->split(separators))
        if (auto locale = uiLocaleFromTag(piece)) return *locale;
    return DEFAULT_UI_LOCALE;
}

// No locale gives the English name from the table, while a locale that is not in the table gives
// the canonical name.
QString appName(const std::optional<QString>& locale) {
    if (!locale) return QString::fromUtf16(kLocales[0].appName);
    const LocaleInfo* info = findLocale(*locale);
    return info ? QString::fromUtf16(info->appName) : APP_CANONICAL_NAME;
}

QString pluralCategory(const QString& locale, double count) {
    return core::pluralCategory(localeTag(locale), count);
}

QString selectPluralForm(const QString& locale, const QString& text, double count) {
    return core::selectPluralForm(localeTag(locale), text, count);
}

// Placeholders without a matching variable stay in the text as written. If a name occurs twice in
// vars, the first one wins, which errorText() relies on.
QString interpolate(QString text, const TextVars& vars) {
    if (vars.isEmpty()) return text;
    // One pass over the text: a value is inserted as it stands, so a file or sender named like a
    // placeholder is never filled in again.
    QString out;
    out.reserve(text.size());
    qsizetype at = 0;
    while (at < text.size()) {
        const qsizetype open = text.indexOf(u'{', at);
        // No further brace, or one that is never closed, ends the search; the rest is copied after
        // the loop.
        if (open < 0) break;
        const qsizetype close = text.indexOf(u'}', open + 1);
        if (close < 0) break;
        const QStringView name = QStringView(text).mid(open + 1, close - open - 1);
        const QVariant* value = nullptr;
        for (const auto& [varName, varValue] : vars) {
            if (varName == name) {
                value = &varValue;
                break;
            }
        }
        if (!value) {
            // Not a placeholder with a value: keep the brace and look again after it.
            out += QStringView(text).mid(at, open + 1 - at);
            // Moving on by one character, not past the closing brace, lets a real placeholder
            // inside be found. With name = X, "{a {name}" first yields the name "a {name", which
            // matches nothing; the scan resumes after the first brace and the result is "{a X".
            at = open + 1;
            continue;
        }
        out += QStringView(text).mid(at, open - at);
        out += core::placeholderText(*value);
        at = close + 1;
    }
    out += QStringView(text).mid(at);
    return out;
}

// Looks in the requested language, then in the default one, and finally answers the key itself, so
// a missing text shows up as its key instead of an empty label.
QString t(const QString& locale, const QString& key, const TextVars& vars) {
    const Catalog& c = catalog();
    const QString dictionaryLocale = c.dictionaries.contains(locale) ? locale : DEFAULT_UI_LOCALE;
    QString text = c.dictionaries.value(dictionaryLocale).value(key);
    // Tests for null, not empty: a null string is what the hash gives for a key it does not have.
    if (text.isNull()) text = c.dictionaries.value(DEFAULT_UI_LOCALE).value(key);
    if (text.isNull()) text = key;
    // The form is chosen before values are inserted, so nothing inside a value can be mistaken for
    // plural syntax.
    if (auto count = finiteCount(vars)) text = selectPluralForm(dictionaryLocale, text, *count);
    return interpolate(text, vars);
}

// A QVariantMap has unique keys in sorted order, so the first-one-wins rule of interpolate() does
// not matter for these lists.
TextVars textVarsFromMap(const QVariantMap& vars) {
    TextVars list;
    list.reserve(vars.size());
    for (auto it = vars.constBegin(); it != vars.constEnd(); ++it)
        list.append({it.key(), it.value()});
    return list;
}

// ---- the program's language, failures, warnings and what shares carry --------------------------------

namespace {

// Read and written only with the mutex held.
struct CurrentLanguage {
    QMutex mutex;
    UiLocale locale = DEFAULT_UI_LOCALE;
};

// A local static exists as soon as someone asks for it, even from the initializer of another
// global.
CurrentLanguage& currentLanguage() {
    static CurrentLanguage instance;
    return instance;
}

// Refusals of the service by code, worded by what the user can do about them. A code the table does not
// know is looked up as the code of its HTTP status.
const QHash<QString, QString>& serviceCodeKeys() {
    // Lookups are case-sensitive, which is why some codes appear in both spellings. The groups are
    // flattened into one entry per code, so SLUG_TAKEN leads straight to error.service.conflict.
    static const QHash<QString, QString> table = [] {
        const QList<QPair<const char*, QStringList>> groups = {
            {"error.service.signIn",
             {"AUTH_REQUIRED", "unauthorized", "UNAUTHORIZED", "INVALID_REFRESH_TOKEN", "API_KEY_NOT_FOUND"}},
            {"error.service.forbidden", {"forbidden", "FORBIDDEN"}},
            {"error.service.notFound",
             {"not_found", "NOT_FOUND", "LINK_NOT_FOUND", "DEVICE_NOT_FOUND", "PAIR_CODE_NOT_FOUND",
              "MEMORY_NOT_FOUND", "DOCUMENT_NOT_FOUND"}},
            {"error.service.expired", {"expired", "PAIR_CODE_EXPIRED"}},
            {"error.service.quota",
             {"quota_exceeded", "LINK_LIMIT_REACHED", "CUSTOM_SLUG_QUOTA_EXCEEDED", "MEMORY_LIMIT_REACHED",
              "DOCUMENT_LIMIT_REACHED", "DOCUMENT_COUNT_LIMIT_REACHED"}},
            {"error.service.tooLarge",
             {"payload_too_large", "SIZE_LIMIT_EXCEEDED", "FILE_SIZE_EXCEEDED", "CONTENT_TOO_LARGE"}},
            {"error.service.rateLimited", {"rate_limited", "RATE_LIMITED", "TOO_MANY_REQUESTS"}},
            {"error.service.conflict", {"conflict", "SLUG_TAKEN", "SLUG_ALREADY_EXISTS", "PAIR_CODE_USED"}},
            {"error.service.refused",
             {"invalid_request", "VALIDATION_ERROR", "BAD_REQUEST", "EXPIRY_EXCEEDS_PLAN_MAX",
              "PASSWORD_NOT_ALLOWED", "UNSUPPORTED_FORMAT"}},
            {"error.service.failed", {"internal", "INTERNAL", "INTERNAL_ERROR"}},
            {"error.service.unavailable", {"unavailable"}},
        };
        QHash<QString, QString> t;
        for (const auto& [key, codes] : groups)
            for (const QString& code : codes)
                t.insert(code, QLatin1String(key));
        return t;
    }();
    return table;
}

const QString kCauseKeyPrefix = QStringLiteral("error.cause.");

// Details as placeholder values. A cause names the {error} of the text; a numeric count stays a number
// so that it chooses the plural form.
TextVars detailVars(const QString& locale, const core::Details& details) {
    TextVars vars;
    for (auto it = details.constBegin(); it != details.constEnd(); ++it) {
        if (it.key() == QLatin1String("cause")) {
            // The cause is translated here, before it is inserted, since interpolate() does not
            // look at inserted values again.
            vars.append({QStringLiteral("error"), t(locale, kCauseKeyPrefix + it.value())});
            continue;
        }
        bool number = false;
        const double value = it.value().toDouble(&number);
        // Other numeric details stay strings: "007" under another name keeps its zeros instead of
        // turning into 7.
        if (it.key() == QLatin1String("count") && number)
            vars.append({it.key(), value});
        else
            vars.append({it.key(), it.value()});
    }
    return vars;
}

// Asking the default language is enough, because t() falls back to it when another language lacks
// the key.
bool hasText(const QString& key) {
    return catalogText(DEFAULT_UI_LOCALE, key).has_value();
}

// Gives core access to the catalog without core depending on this layer. The locale is fixed at
// construction, so a wording already handed out keeps its language when the interface language
// changes.
class CatalogShareWording final : public core::ShareWording {
public:
    explicit CatalogShareWording(QString locale) : m_locale(std::move(locale)) {}
    QString text(const QString& key, const Values& values) const override { return t(m_locale, key, values); }
    QString fileSize(std::int64_t bytes) const override {
        return formatSize(m_locale, static_cast<double>(bytes));
    }

private:
    QString m_locale;
};

// Until the program chooses its language, what its shares carry is worded in English, never in keys.
[[maybe_unused]] const bool kEnglishSharesUntilChosen = [] {
    // Creating the object only stores the locale; the catalog is not built until a text is asked
    // for.
    core::setDefaultShareWording(std::make_shared<CatalogShareWording>(DEFAULT_UI_LOCALE));
    return true;
}();

} // namespace

// An unknown code selects the default language instead of being rejected.
void setInterfaceLanguage(const QString& locale) {
    const UiLocale chosen = isUiLocale(locale) ? locale : DEFAULT_UI_LOCALE;
    {
        // The lock ends with this block, before core is called. QMutex is not recursive by
        // default, so a call back into interfaceLanguage() while it was held would deadlock.
        CurrentLanguage& current = currentLanguage();
        QMutexLocker lock(&current.mutex);
        current.locale = chosen;
    }
    core::setDefaultShareWording(shareWording(chosen));
}

// Returns a copy taken under the lock, so the caller's value does not change under it.
UiLocale interfaceLanguage() {
    CurrentLanguage& current = currentLanguage();
    QMutexLocker lock(&current.mutex);
    return current.locale;
}

// An empty answer means the catalog has no wording for this error, and errorText() then shows the
// error's own message. A reason counts only if it has a text; otherwise the service code gets its
// turn.
std::optional<QString> errorTextKey(const core::NorvShareError& error) {
    if (!error.reason().isEmpty()) {
        const QString key = QStringLiteral("error.") + error.reason();
        if (hasText(key)) return key;
    }
    // Either sign is enough: an HTTP status or a code sent by the server.
    const bool fromService = error.status() > 0 || error.serverCode().has_value();
    if (!fromService) return std::nullopt;
    const QHash<QString, QString>& table = serviceCodeKeys();
    // The starting value for a service error that neither its code nor its status can place. The
    // code is tried first because it is more specific; the status counts only when there is one.
    QString key = QStringLiteral("error.service.refused");
    if (auto it = table.constFind(error.code()); it != table.constEnd())
        key = *it;
    else if (auto byStatus = table.constFind(core::codeForStatus(error.status()));
             error.status() > 0 && byStatus != table.constEnd())
        key = *byStatus;
    // The anonymous limit is lifted by signing in, not by a plan.
    if (key == QLatin1String("error.service.quota") && error.details() &&
        error.details()->value(QStringLiteral("loginRequired")) == QLatin1String("true"))
        key = QStringLiteral("error.service.anonymousQuota");
    return key;
}

QString errorText(const QString& locale, const core::NorvShareError& error) {
    const std::optional<QString> key = errorTextKey(error);
    if (!key) return error.message();
    const core::Details details = error.details().value_or(core::Details{});
    // For the anonymous limit below, "limit" is put in front so that it wins over a detail of the
    // same name. Its value is the activeLimit detail when present, else the built-in constant.
    TextVars vars = detailVars(locale, details);
    if (*key == QLatin1String("error.service.anonymousQuota"))
        vars.prepend({QStringLiteral("limit"),
                      details.value(QStringLiteral("activeLimit"), QString::number(core::ANON_QUOTA_LIMIT))});
    return t(locale, *key, vars);
}

// A null pointer is worded as an unexpected failure, so callers may pass an empty exception_ptr.
QString errorText(const QString& locale, const std::exception_ptr& error) {
    if (!error) return t(locale, QStringLiteral("error.") + core::reason::unexpected);
    return errorText(locale, core::toError(error));
}

// There is no check for a text here: a reason the catalog lacks is shown as its key, "warning."
// and the reason.
QString warningText(const QString& locale, const core::ShareWarning& warning) {
    return t(locale, QStringLiteral("warning.") + warning.reason, detailVars(locale, warning.params));
}

QString formatSize(const QString& locale, double bytes) {
    static const char* const unitKeys[] = {"format.sizeB", "format.sizeKB", "format.sizeMB", "format.sizeGB",
                                           "format.sizeTB"};
    const core::ByteSize size = core::byteSize(bytes);
    QLocale numbers(localeTag(locale));
    // In German, 1023 would otherwise read "1.023", easily taken for a little over one.
    numbers.setNumberOptions(QLocale::OmitGroupSeparator);
    // The unit indexes the five keys above, so they must stay in the order of core's units,
    // smallest first. The number goes in as finished text with the language's decimal sign, not as
    // a count, so no plural form is chosen.
    return t(locale, QLatin1String(unitKeys[size.unit]),
             {{QStringLiteral("value"), numbers.toString(size.value, 'f', size.decimals)}});
}

// Each call makes a new object, and the shared pointer keeps it alive for whoever still holds it
// after the default is replaced.
std::shared_ptr<const core::ShareWording> shareWording(const QString& locale) {
    return std::make_shared<CatalogShareWording>(isUiLocale(locale) ? locale : DEFAULT_UI_LOCALE);
}

const QStringList& messageKeys() {
    return catalog().keys;
}

// The strict counterpart of t(): no other language and no key as a substitute, so a caller can
// tell whether a text really exists.
std::optional<QString> catalogText(const QString& locale, const QString& key) {
    const Catalog& c = catalog();
    auto dict = c.dictionaries.constFind(locale);
    if (dict == c.dictionaries.constEnd()) return std::nullopt;
    auto it = dict->constFind(key);
    if (it == dict->constEnd()) return std::nullopt;
    return *it;
}

} // namespace norv::app
