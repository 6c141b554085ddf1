#pragma once
// Interface languages and the application catalog: every text the application shows comes from here.
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <exception>
#include <memory>
#include <optional>

namespace norv::core {
class NorvShareError;
class ShareWording;
struct ShareWarning;
} // namespace norv::core

namespace norv::app {

// An interface language code: one of UI_LOCALES. Kept as text because it travels through settings,
// QML and host commands as the bare code.
using UiLocale = QString;

// The order of the language selector.
inline const QStringList UI_LOCALES = {QStringLiteral("en"), QStringLiteral("zh"), QStringLiteral("ja"),
                                       QStringLiteral("fr"), QStringLiteral("de"), QStringLiteral("es"),
                                       QStringLiteral("ru")};
inline const UiLocale DEFAULT_UI_LOCALE = QStringLiteral("en");
// The product name where a text must not follow the interface language.
inline const QString APP_CANONICAL_NAME = QStringLiteral("Norv Share");

// Placeholder values, applied in this order. A value is a string or a number; numbers are written in
// plain decimal notation, and a numeric "count" also chooses the plural form.
using TextVars = QList<QPair<QString, QVariant>>;

bool isUiLocale(const QString& value);
// BCP 47 tag (en-US, zh-CN, ...); English for anything that is not an interface language.
QString localeTag(const QString& locale);
// The language's own name ("Deutsch"); English for anything else.
QString uiLanguageName(const QString& locale);
// A system language tag such as zh_Hant_HK or fr-CA as an interface language; nothing when unknown.
std::optional<UiLocale> uiLocaleFromTag(const QString& tag);
// The first understood tag of a list such as "fr-CA,en;q=0.8"; English when none is.
UiLocale detectUiLocale(const std::optional<QString>& language = std::nullopt);
// Localized application name; English without a locale, the canonical name for an unknown one.
QString appName(const std::optional<QString>& locale = std::nullopt);

// The catalog text of key in locale, with the plural form chosen by a numeric "count" and the
// placeholders filled. Falls back to the English text, then to the key itself.
QString t(const QString& locale, const QString& key, const TextVars& vars = {});
// Values handed over from QML as a map (their order is the map's).
TextVars textVarsFromMap(const QVariantMap& vars);

// CLDR cardinal category ("one", "few", "many", "other", ...) of count in the locale's language.
QString pluralCategory(const QString& locale, double count);
// The form of a "|"-separated plural text that count selects; a text without "|" is returned whole.
QString selectPluralForm(const QString& locale, const QString& text, double count);
// Replaces every {name} of each value, in order; placeholders without a value stay.
QString interpolate(QString text, const TextVars& vars);
// A placeholder value as text: numbers in plain decimal notation, without grouping.
QString valueText(const QVariant& value);

// The language of this program's texts where no view names one: the window's interface language (the
// desktop host sets it on every switch), the CLI's. Setting it also makes what this program's shares
// carry follow that language (core::setDefaultShareWording). English until set.
void setInterfaceLanguage(const QString& locale);
UiLocale interfaceLanguage();

// What the user reads about a failure, in locale. A failure of this program is worded by its reason
// ("error.<reason>", with "error.cause.<cause>" as its {error}); a refusal of the service by its code
// (the code of its HTTP status for codes the catalog does not know); a failure that has neither is
// already worded (by the code that raised it) and shows its message. A foreign exception reads as an
// unexpected failure.
QString errorText(const QString& locale, const core::NorvShareError& error);
QString errorText(const QString& locale, const std::exception_ptr& error);
// The catalog key errorText words a failure with; nothing when the failure shows its own message.
std::optional<QString> errorTextKey(const core::NorvShareError& error);
// A warning of normalization ("warning.<reason>"), in locale.
QString warningText(const QString& locale, const core::ShareWarning& warning);
// A file size in the language's number format and units ("5.5 MB", "5,5 Mo"), rounded as
// core::formatBytes rounds.
QString formatSize(const QString& locale, double bytes);
// The words of what a share carries, from the catalog in locale.
std::shared_ptr<const core::ShareWording> shareWording(const QString& locale);

// All keys of the application catalog, in catalog order.
const QStringList& messageKeys();
// The raw (uninterpolated) text of key in exactly that locale's dictionary, if it has one.
std::optional<QString> catalogText(const QString& locale, const QString& key);

} // namespace norv::app
