/*
 * Picks the language of a run from the flag, the desktop app's stored choice and the locale
 * variables. languageOfFlag and storedLanguage yield optionals that fit the first two parameters
 * of chooseLanguage, so an absent or unreadable choice passes the decision on to the next source.
 */
#include "cli/language.h"

#include "app/settings.h"
#include "cli/log.h"
#include "core/data_dir.h"
#include "core/error.h"
#include "core/local_kv_store.h"

#include <QFileInfo>

namespace norv::cli {

Environment processEnvironment() {
    return [](const char* name) { return qEnvironmentVariable(name); };
}

app::UiLocale chooseLanguage(const std::optional<app::UiLocale>& flag,
                             const std::optional<app::UiLocale>& stored, const Environment& environment) {
    if (flag) return *flag;
    if (stored) return *stored;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const QString value = environment(name).trimmed();
        if (value.isEmpty()) continue;
        // "de_DE.UTF-8@euro": the language is what comes before the encoding and the modifier.
        const QString tag = value.section(QLatin1Char('.'), 0, 0).section(QLatin1Char('@'), 0, 0);
        // The first non-empty variable ends the search even if it names no known language:
        // LC_ALL=C with LANG=de_DE gives the default, not German.
        return app::uiLocaleFromTag(tag).value_or(app::DEFAULT_UI_LOCALE);
    }
    return app::DEFAULT_UI_LOCALE;
}

std::optional<app::UiLocale> storedLanguage() {
    const QString dataDir = core::dataDirPath();
    // The file is looked for first, so the store is opened only where one already exists.
    if (!QFileInfo::exists(dataDir + QLatin1Char('/') + QLatin1String(core::LocalKeyValueStore::kFileName)))
        return std::nullopt;
    try {
        core::LocalKeyValueStore store(dataDir);
        const std::optional<app::AppSettings> settings = app::readStoredSettings(store);
        // An unknown locale in the settings counts as no choice.
        if (!settings || !app::isUiLocale(settings->locale)) return std::nullopt;
        return settings->locale;
    } catch (const core::NorvShareError& e) {
        // The environment decides; the command itself reports a store it cannot open.
        qCInfo(lcCli).noquote() << "the stored language could not be read:" << core::logText(e.message());
        return std::nullopt;
    }
}

std::optional<app::UiLocale> languageOfFlag(const QString& value) {
    return app::uiLocaleFromTag(value);
}

} // namespace norv::cli
